// vorn_datastore.utils.dict: flatten_dict over Python objects. Values of any
// type pass through as the same objects (lists holding dictionaries stay
// whole), so the walk runs over the dictionaries themselves rather than a
// converted copy; it shares the algorithm of core/flatten/flatten.hpp.
#include "core/flatten/flatten.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "vorn_datastore/utils/dict.hpp"

namespace py = pybind11;

namespace {

struct PyTree {
  using Key = py::object;
  using Node = py::object;
  using Map = py::object;

  py::str sep;
  py::dict result;

  // Only none and the empty text add no prefix.
  bool has_prefix(const Key& parent) const {
    if (parent.is_none()) return false;
    return !(PyUnicode_Check(parent.ptr()) && PyUnicode_GET_LENGTH(parent.ptr()) == 0);
  }
  Key join(const Key& parent, const Key& key) const {
    py::object joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(py::str(parent).ptr(), sep.ptr()));
    if (!joined) throw py::error_already_set();
    joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(joined.ptr(), py::str(key).ptr()));
    if (!joined) throw py::error_already_set();
    return joined;
  }
  const Map* as_map(const Node& node) const { return PyDict_Check(node.ptr()) ? &node : nullptr; }
  template <class F>
  void for_each(const Map& map, F&& f) const {
    // a dictionary that contains itself raises RecursionError; one that
    // changes size while it is read raises RuntimeError, as in Python
    pyrt::RecursionGuard guard(" while flattening a dictionary");
    pyrt::for_each_item(map, [&](py::object key, py::object value) { f(std::move(key), value); });
  }
  void emit(Key key, const Node& value) {
    if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr())) throw py::error_already_set();
  }
};

}  // namespace

py::dict vorn::datastore::utils::flatten_dict(py::object nested_dict, py::object parent_key, py::object sep) {
  PyTree tree{py::str(sep), py::dict()};
  vorn::core::flatten_into(tree, nested_dict, parent_key);
  return tree.result;
}

PYRT_MODULE("vorn_datastore.utils.dict", "Dictionary utilities.") {
  pyrt::def(m, "flatten_dict", &vorn::datastore::utils::flatten_dict, pyrt::arg("nested_dict", "Mapping[Any, Any]"), pyrt::arg("parent_key", "str") = "", pyrt::arg("sep", "str") = ".",
            "Flatten a nested dictionary into one level whose keys are the joined key paths.\n\n"
            "Args:\n"
            "    nested_dict: The mapping to flatten. Nested dictionaries are descended into;\n"
            "        every other value (lists holding dictionaries included) is kept whole.\n"
            "    parent_key: Prefix of every key; an empty text or None adds none.\n"
            "    sep: Text placed between the parts of a key path.\n\n"
            "Returns:\n"
            "    A new dictionary. A key that occurs twice keeps its first position and its last value.", pyrt::result_type{"dict[Any, Any]"});
}
