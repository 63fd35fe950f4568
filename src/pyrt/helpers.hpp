// Small helpers every binding needs, written once:
//
//   if (pyrt::isinstance(obj, schema_QueryFilter())) ...     // errors of __instancecheck__ propagate
//   pyrt::without_gil_if_large(bytes, [&] { digest = hash(data); });
//   catch (py::error_already_set& e) { pyrt::raise_mapped(e, client_errors); }
//
// Errors of the native core derive from std::runtime_error and reach Python
// as RuntimeError with their message (pybind11's own translation), so
// bindings do not catch them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"

namespace pyrt {

namespace py = pybind11;

// isinstance(obj, cls); an error raised by the check propagates.
inline bool isinstance(py::handle obj, py::handle cls) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr()) return true;
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Native work on an input of this many bytes or more runs with the GIL
// released; below it, releasing and taking back the lock costs more than it
// gives to other threads.
inline constexpr std::size_t kReleaseGilFrom = 16 * 1024;

// Runs `work()` (which touches no Python object) with the GIL released when
// `amount` reaches `from`; returns what it returns.
template <typename F>
decltype(auto) without_gil_from(std::size_t amount, std::size_t from, F&& work) {
  if (amount >= from) {
    py::gil_scoped_release released;
    return std::forward<F>(work)();
  }
  return std::forward<F>(work)();
}

// The same when `bytes` reaches kReleaseGilFrom.
template <typename F>
decltype(auto) without_gil_if_large(std::size_t bytes, F&& work) {
  return without_gil_from(bytes, kReleaseGilFrom, std::forward<F>(work));
}

// One row of an error table: a client library's exception class and the
// coded error of ours it becomes.
struct ErrorMapping {
  const Lazy& from;
  const Lazy& to;
};

// Raises the `to` error of the first row whose `from` class the error is an
// instance of, with the error's text as message and the error as its cause
// (`raise To(str(e)) from e`); rethrows the error unchanged when no row
// matches. Rows are tried in order, so list subclasses before their bases.
[[noreturn]] void raise_mapped(py::error_already_set& error, std::initializer_list<ErrorMapping> table);

}  // namespace pyrt
