// A text as JSON writes it with the host encoder's defaults: in quotation
// marks, the quotation mark and the backslash escaped, \b \f \n \r \t, every
// other character outside space to tilde as a lower-case \uXXXX escape (a
// surrogate pair past U+FFFF). Shared by the writers that put JSON text in
// stored values (cache entries, Chroma metadata).
#pragma once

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

}  // namespace vorn::datastore
