// Calling Python callables from C++ without building an argument tuple and a
// keyword dictionary per call (what `callable(py::arg("x") = ...)` costs).
//
//   py::tuple names = py::make_tuple("key", "value");     // once, e.g. in a module body
//   py::object clause = pyrt::call_kw(FilterClause, names, key, value);
//   py::object value = pyrt::call_method(client, pyrt::name<"get">(), key);
#pragma once

#include <cstddef>
#include <memory>
#include <initializer_list>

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

// obj.<name>(values...) through PyObject_VectorcallMethod: a method is called
// without making a bound method object. `name` is an interned string, e.g.
// pyrt::name<"get">() (imports.hpp). The values are Python objects (handles).
template <typename... Values>
py::object call_method(py::handle obj, py::handle name, const Values&... values) {
  PyObject* argv[] = {obj.ptr(), py::handle(values).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(Values)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// callable(first, *args) for a call received in vectorcall form (a closure's
// body forwarding its arguments): new reference, or NULL with the error set.
// Uses the slot before `args` when the caller offered it, as CPython does.
inline PyObject* call_prepending(PyObject* callable, PyObject* first, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
    PyObject** slot = const_cast<PyObject**>(args) - 1;
    PyObject* saved = *slot;
    *slot = first;
    PyObject* r = PyObject_Vectorcall(callable, slot, static_cast<size_t>(nargs + 1), kwnames);
    *slot = saved;
    return r;
  }
  constexpr Py_ssize_t kSmall = 8;
  PyObject* small[kSmall + 1];
  PyObject** argv = small;
  std::unique_ptr<PyObject*[]> big;
  if (total + 1 > kSmall) {
    big.reset(new PyObject*[static_cast<size_t>(total + 1)]);
    argv = big.get();
  }
  argv[0] = first;
  for (Py_ssize_t i = 0; i < total; ++i) argv[i + 1] = args[i];
  return PyObject_Vectorcall(callable, argv, static_cast<size_t>(nargs + 1), kwnames);
}

// obj.<name>(*values, *args, **kwargs) by vectorcall: `args` is a tuple (or
// null), `kwargs` a dict (or null); the keyword names are taken from the dict,
// which must hold text keys only (as for any ** call).
py::object call_method_star(py::handle obj, py::handle name, py::handle args, py::handle kwargs,
                            std::initializer_list<py::handle> values = {});

}  // namespace pyrt
