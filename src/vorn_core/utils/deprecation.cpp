// vorn_core.utils.deprecation: the class decorator that publishes a
// deprecated class. The class stays itself (its name, bases and methods);
// each construction gives a DeprecationWarning naming the versions and the
// replacement, and the class carries the notice as `__deprecated__`.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;

namespace {

// captures: the class's own __init__, the notice (str)
PyObject* warn_then_init(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const char* notice = PyUnicode_AsUTF8(captures[1]);
  if (!notice || PyErr_WarnEx(PyExc_DeprecationWarning, notice, 1) < 0) return nullptr;
  return PyObject_Vectorcall(captures[0], args, nargsf, kwnames);
}

// captures: the notice (str)
PyObject* decorate(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
    PyErr_SetString(PyExc_TypeError, "deprecated(...) decorates one class.");
    return nullptr;
  }
  try {
    py::handle cls = args[0];
    if (!PyType_Check(cls.ptr())) throw py::type_error("deprecated(...) decorates a class, got " + pyrt::type_name(cls) + ".");
    py::str notice = py::str(cls.attr("__name__")) + py::str(" ") +
                     py::reinterpret_borrow<py::str>(captures[0]);
    py::object original = cls.attr("__init__");
    py::object wrapped = pyrt::closure(&warn_then_init, {original, notice});
    for (const char* name : {"__name__", "__qualname__", "__doc__"})
      if (py::hasattr(original, name)) py::setattr(wrapped, name, original.attr(name));
    py::setattr(wrapped, "__wrapped__", original);  // its signature is the class's own
    py::setattr(cls, "__init__", wrapped);
    py::setattr(cls, "__deprecated__", notice);
    return py::reinterpret_borrow<py::object>(cls).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  }
}

py::object deprecated(py::str deprecated_in, py::str removed_in, py::object current_version, py::str details) {
  (void)current_version;  // the stand-in gives the same notice whatever the current version
  std::string notice = "is deprecated as of " + pyrt::shown(deprecated_in) + " and will be removed in " +
                       pyrt::shown(removed_in) + ".";
  if (py::len(details)) notice += " " + pyrt::shown(details);
  return pyrt::closure(&decorate, {py::str(notice)});
}

}  // namespace

PYRT_MODULE("vorn_core.utils.deprecation", "Publishing deprecated classes.") {
  pyrt::def(m, "deprecated", &deprecated, py::kw_only(), pyrt::arg("deprecated_in", "str"),
            pyrt::arg("removed_in", "str"), pyrt::arg("current_version", "str | None") = py::none(),
            pyrt::arg("details", "str") = py::str(""), pyrt::result_type{"Callable[[type], type]"},
            "A class decorator: each construction of the class warns (DeprecationWarning) that it\n"
            "is deprecated as of ``deprecated_in`` and goes in ``removed_in``, with ``details``.");
  pyrt::set_exports(m, {"deprecated"});
}
