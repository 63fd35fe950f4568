// The one conversion layer between Python values and the native core's
// values. Convert once at the boundary of a call, never per element inside a
// native loop.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/value/value.hpp"

namespace pyrt {

namespace py = pybind11;

// None, bool, int (64-bit, see below), float, str (and str/int subclasses such as
// enum members), mappings with text keys (a dict, or anything with items()),
// lists and tuples. Policy for the rest:
// - numpy bool_, integer, floating and str_ scalars become the Python value
//   they hold (numpy is never imported for the check);
// - datetime.date, datetime.datetime and datetime.time become their ISO 8601
//   text (isoformat());
// - bytes, bytearray and memoryview are refused (TypeError): they have no
//   text form without a stated encoding;
// - anything else raises TypeError naming its type.
// Text that is not valid UTF-8 (a lone surrogate) raises ValueError. A
// structure nested past the recursion limit (or the native stack) raises
// RecursionError, one that contains itself ValueError "Circular reference
// detected", and a dict that changes size while it is read RuntimeError.
// The caller's objects may run Python code meanwhile (items(), isoformat(),
// item()); the walk holds its own reference to everything it reads.
// Integers beyond the signed 64-bit range raise ValueError ("Integer value
// out of the 64-bit range: ...") unless `integers` is Integers::Any, which
// keeps them exactly as Value::BigInt (for consumers that compare them).
enum class Integers : unsigned char { Int64, Any };
vorn::core::Value to_value(py::handle obj, Integers integers = Integers::Int64);

// Inverse of to_value: dict, list, str, int, float, bool, None.
py::object from_value(const vorn::core::Value& value);

// Python's truth value of `obj` (bool(obj)); an error raised by its __bool__
// or __len__ propagates.
inline bool truth(py::handle obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// A caller's number as a C++ number, as Python's operator.index() and
// float() read it (`__index__`, `__float__`); TypeError naming `what` and
// the type for anything else, OverflowError beyond the range. Never
// `obj.cast<long>()` on caller data: pybind11 reports a mismatch as
// "RuntimeError: Unable to cast ...".
long long to_integer(py::handle obj, const char* what);
double to_double(py::handle obj, const char* what);

// `item in container`; an error raised by __hash__, __eq__ or __contains__
// propagates (a bare PySequence_Contains / PyDict_Contains result of -1
// tested as a truth value leaves the error set: SystemError later).
inline bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The unqualified name of the type of `obj`, for messages ("..., got int.").
inline std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

}  // namespace pyrt
