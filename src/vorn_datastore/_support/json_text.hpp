// A text as JSON writes it with the host encoder's defaults: in quotation
// marks, the quotation mark and the backslash escaped, \b \f \n \r \t, every
// other character outside space to tilde as a lower-case \uXXXX escape (a
// surrogate pair past U+FFFF). Shared by the writers that put JSON text in
// stored values (cache entries, Chroma metadata).
#pragma once

#include <charconv>
#include <string>

#include <Python.h>

#include "core/chroma/text_forms.hpp"

namespace vorn::datastore {

inline void append_json_text(std::string& out, PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  out.push_back('"');
  if (kind == PyUnicode_1BYTE_KIND) {
    // Runs of printable ASCII other than the quotation mark and the
    // backslash are written as they are, in one append.
    const auto* bytes = static_cast<const unsigned char*>(data);
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const unsigned char c = bytes[i];
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
      out.append(reinterpret_cast<const char*>(bytes + run), static_cast<std::size_t>(i - run));
      vorn::core::chroma::append_json_char(out, c);
      run = i + 1;
    }
    out.append(reinterpret_cast<const char*>(bytes + run), static_cast<std::size_t>(n - run));
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) vorn::core::chroma::append_json_char(out, PyUnicode_READ(kind, data, i));
  }
  out.push_back('"');
}

// The JSON text of a value made only of exact dicts with text keys, lists,
// tuples, texts, integers, floats, True, False and None, nested at most
// kPlainJsonDepth deep, written as the encoder writes it (", " and ": ",
// ASCII with \u escapes, floats in repr form, NaN and Infinity as tokens):
// no code of the value's own can run. False (with `out` in any state and no
// error set) for any other value, which json.dumps then writes (and
// refuses as it refuses it). Shared by the cache entries and the disk
// cache's payloads and records.
inline constexpr int kPlainJsonDepth = 64;

inline bool append_plain_json(std::string& out, PyObject* value, int depth = 0) {
  if (value == Py_None) {
    out += "null";
  } else if (value == Py_True) {
    out += "true";
  } else if (value == Py_False) {
    out += "false";
  } else if (PyUnicode_CheckExact(value)) {
    append_json_text(out, value);
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (overflow) return false;  // a long integer: the encoder writes it (int.__repr__ may refuse it)
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, done.ptr);
  } else if (PyFloat_CheckExact(value)) {
    vorn::core::chroma::append_float_repr(out, PyFloat_AS_DOUBLE(value));
  } else if (depth >= kPlainJsonDepth) {
    return false;
  } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    const bool list = PyList_CheckExact(value);
    out.push_back('[');
    // A list read by position: nothing here can change it while it is written.
    const Py_ssize_t n = list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (!append_plain_json(out, list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i), depth + 1))
        return false;
    }
    out.push_back(']');
  } else if (PyDict_CheckExact(value)) {
    out.push_back('{');
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool first = true;
    while (PyDict_Next(value, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return false;
      if (!first) out += ", ";
      first = false;
      append_json_text(out, k);
      out += ": ";
      if (!append_plain_json(out, v, depth + 1)) return false;
    }
    out.push_back('}');
  } else {
    return false;
  }
  return true;
}

}  // namespace vorn::datastore
