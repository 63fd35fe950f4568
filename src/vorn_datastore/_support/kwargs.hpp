// Reading the keyword arguments an initialisation hook receives.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::kwargs {

namespace py = pybind11;

// The named keyword, or the host's KeyError naming it.
inline py::object required(const py::kwargs& kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

// The named keyword, or `fallback` when it is not given.
inline py::object optional(const py::kwargs& kwargs, const char* name, py::object fallback) {
  return kwargs.contains(name) ? py::reinterpret_borrow<py::object>(kwargs[name]) : fallback;
}

}  // namespace vorn::datastore::kwargs
