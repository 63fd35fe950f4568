// vorn_datastore.cache.utils: the default key of a function call, the entry
// id of a key, and the JSON fallback for records.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/cache/utils.hpp"

namespace py = pybind11;

namespace {

// "<type>:<length>:<text>": the type (qualified by its module unless built
// in) tells 1 from "1", and the length makes every token end where it says,
// so "a_b" and ("a", "b") can never give the same key. Built as Python text:
// any text a caller passes makes a key.
void add_token(py::list& parts, py::handle value) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  py::str module = pyrt::str_of(type.attr("__module__"));
  if (!module.equal(py::str("builtins"))) {
    parts.append(module);
    parts.append(py::str("."));
  }
  parts.append(pyrt::str_of(type.attr("__qualname__")));
  py::str text = pyrt::str_of(value);
  parts.append(py::str(":" + std::to_string(PyUnicode_GetLength(text.ptr())) + ":"));
  parts.append(text);
}

py::str generate_key_from_func(py::object func_name, py::args args, py::kwargs kwargs) {
  py::list parts;
  parts.append(pyrt::str_of(func_name));
  parts.append(py::str("_"));
  bool first = true;
  pyrt::for_each_element(args, [&](py::object arg) {
    if (!first) parts.append(py::str("_"));
    add_token(parts, arg);
    first = false;
  });
  parts.append(py::str("_"));
  first = true;
  pyrt::for_each_item(kwargs, [&](py::object key, py::object value) {
    if (!first) parts.append(py::str("_"));
    py::str name = pyrt::str_of(key);
    parts.append(py::str(std::to_string(PyUnicode_GetLength(name.ptr())) + ":"));
    parts.append(name);
    parts.append(py::str("="));
    add_token(parts, value);
    first = false;
  });
  return py::str("").attr("join")(parts);
}

py::str generate_cache_id(py::object key) { return pyrt::concat({py::str("cache_"), pyrt::str_of(key)}); }

py::object serialize_pydantic(py::object obj) {
  if (py::hasattr(obj, "model_dump")) return obj.attr("model_dump")();
  throw py::type_error("Object of type " + pyrt::type_name(obj) + " is not JSON serializable");
}

}  // namespace

PYRT_MODULE("vorn_datastore.cache.utils", "Key and id helpers of the caches.") {
  pyrt::def(m, "generate_key_from_func", &generate_key_from_func, pyrt::arg("func_name", "str"), pyrt::arg("args", "Any"),
            pyrt::arg("kwargs", "Any"),
            "The default cache key of a call: the function name, then each positional argument\n"
            "and each named argument (in call order) as type, length and text, so that calls\n"
            "with different arguments never share a key.", pyrt::result_type{"str"});
  pyrt::def(m, "generate_cache_id", &generate_cache_id, pyrt::arg("key", "str"), "The entry id of a key: \"cache_\" + key.", pyrt::result_type{"str"});
  pyrt::def(m, "serialize_pydantic", &serialize_pydantic, pyrt::arg("obj", "Any"),
            "JSON encoder fallback: the record's ``model_dump()``; TypeError for other objects.", pyrt::result_type{"dict[str, Any]"});
  vorn::datastore::cache::generate_key_from_func_function.set(m.attr("generate_key_from_func"));
  vorn::datastore::cache::serialize_pydantic_function.set(m.attr("serialize_pydantic"));
}
