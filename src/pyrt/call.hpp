// Calling Python callables from C++ without building an argument tuple and a
// keyword dictionary per call (what `callable(py::arg("x") = ...)` costs).
//
//   py::tuple names = py::make_tuple("key", "value");     // once, e.g. in a module body
//   py::object clause = pyrt::call_kw(FilterClause, names, key, value);
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

// Calls `callable` with the given values: the last len(kwnames) of them by the
// names in the tuple `kwnames`, the ones before positionally.
template <typename... Values>
py::object call_kw(py::handle callable, py::handle kwnames, const Values&... values) {
  PyObject* argv[] = {nullptr, py::handle(values).ptr()...};
  const std::size_t nkw = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  PyObject* result = PyObject_Vectorcall(callable.ptr(), argv + 1,
                                         (sizeof...(Values) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace pyrt
