// Closures: Python callables made of a C++ body and the Python values it
// captured. The captures live in the object, where the garbage collector sees
// them (a C++ lambda capturing a py::object hides it from the collector, so a
// reference cycle through it is never freed: `self.f = adapt(self.g)`).
//
//   PyObject* call_later(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames);
//   py::object fn = pyrt::closure(&call_later, {target, delay});
//
// The body gets the captures (an array of the given length) and the call's
// arguments in vectorcall form, and returns a new reference or NULL with an
// error set. Every closure the kit makes is of this one type,
// `_vorn_native.Closure`.
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

using ClosureBody = PyObject* (*)(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames);

enum class ClosureKind : unsigned char {
  function,  // binds as a method when placed in a class, like a Python function
  abstract,  // an abstract hook: binds its first capture, reports __isabstractmethod__
};

// A closure over `captures` (each kept as a new reference). It accepts
// attributes (so functools.wraps works on it) and weak references.
py::object closure(ClosureBody body, std::initializer_list<py::handle> captures,
                   ClosureKind kind = ClosureKind::function);

// Body that calls the first capture with the call's arguments.
PyObject* forward_to_first(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The captured values of a closure (a tuple), for tests and introspection.
py::tuple closure_captures(py::handle closure);

}  // namespace pyrt
