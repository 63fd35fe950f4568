/*
 * Makes one method call out of fixed values, an argument tuple and a keyword dict by laying them
 * all out in a single flat array, so no merged tuple or dict is built.
 */
#include "pyrt/call.hpp"

#include <vector>

namespace pyrt {

py::object call_method_star(py::handle obj, py::handle name, py::handle args, py::handle kwargs,
                            std::initializer_list<py::handle> values) {
  const Py_ssize_t npos_extra = args ? PyTuple_GET_SIZE(args.ptr()) : 0;
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs.ptr()) : 0;
  std::vector<PyObject*> argv;
  argv.reserve(1 + values.size() + static_cast<size_t>(npos_extra + nkw));
  argv.push_back(obj.ptr());
  for (py::handle v : values) argv.push_back(v.ptr());
  for (Py_ssize_t i = 0; i < npos_extra; ++i) argv.push_back(PyTuple_GET_ITEM(args.ptr(), i));
  // The receiver counts as positional, so this is taken after the tuple items and before the
  // keyword values. With one fixed value, two tuple items and one keyword, argv holds five
  // entries, npositional is 4 and kwnames has length 1.
  const size_t npositional = argv.size();
  py::object kwnames;
  std::vector<py::object> keep;  // the dict may change under a called __eq__; hold what we pass
  if (nkw > 0) {
    kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
    if (!kwnames) throw py::error_already_set();
    keep.reserve(static_cast<size_t>(nkw));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value) && i < nkw) {
      if (!PyUnicode_Check(key)) throw py::type_error("keywords must be strings");
      // The tuple takes over this new reference, and name i must match the i-th value pushed after
      // the positionals.
      PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(key));
      keep.push_back(py::reinterpret_borrow<py::object>(value));
      argv.push_back(value);
    }
  }
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), argv.data(), npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               kwnames ? kwnames.ptr() : nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace pyrt
