// Text between Python and C++, through one place.
//
// Text that C++ reads as UTF-8 comes from `utf8`, which refuses what is not a
// `str` (TypeError) and text that has no UTF-8 form, such as a lone surrogate
// (the error the caller documents, ValueError by default, showing the text by
// its repr and chained from the UnicodeEncodeError). Never
// `obj.cast<std::string>()` or `py::str(obj).cast<std::string>()`: pybind11
// reports unencodable text as "RuntimeError: Unable to cast ...".
//
// Messages that show a caller's value use `shown` (str()) or `shown_repr`
// (repr()), which never fail: characters UTF-8 cannot hold appear as
// backslash escapes.
//
//   std::string_view id = pyrt::utf8(key_id, "Key ID", PyExc_KeyError);
//   throw py::value_error("Unknown operator '" + pyrt::shown(op) + "'.");
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace pyrt {

namespace py = pybind11;

// The UTF-8 form of the str `text` (a view valid while `text` lives).
// `what` names the value in messages ("Key ID must be a string, got int.";
// "Key ID '\udc80' cannot be encoded as UTF-8."); `error` is the exception type
// raised for unencodable text.
std::string_view utf8(py::handle text, std::string_view what = "Text", py::handle error = PyExc_ValueError);

// Whether the str `text` has a UTF-8 form (no Python error is left set).
bool is_utf8(py::handle text);

// str(obj) / repr(obj) as UTF-8 for messages; unencodable characters are
// written as backslash escapes. An error raised by __str__ or __repr__
// propagates.
std::string shown(py::handle obj);
std::string shown_repr(py::handle obj);

// Whether `text` is a str equal to the ASCII text `ascii` (no UTF-8 form
// needed, so any str compares).
inline bool equals_ascii(py::handle text, const char* ascii) {
  return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// str(value) as a Python str: `value` itself when it is a str (a subclass
// included), else what its __str__ gives. Text that stays in Python needs no
// UTF-8 form.
py::str str_of(py::handle value);

// The texts joined, in Python (no UTF-8 round trip): concat({a, b}).
py::str concat(std::initializer_list<py::handle> parts);

}  // namespace pyrt
