/*
 * Converts stored values to Python objects, looks up chunk fields by path and decides which
 * buffers can be read as float vectors. chunk_field_value picks the source of a field and leaves
 * dotted metadata paths to nested_value. In both, a missing key gives None, while an error raised
 * by the dict lookup itself is thrown on.
 */
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <string>

#include "pyrt/imports.hpp"
#include "pyrt/recursion.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"

namespace vorn::datastore::in_memory {

py::object from_datum(const vorn::core::in_memory::Datum& d) {
  // stored while the recursion limit may have been higher than it is now
  pyrt::RecursionGuard guard(" while reading stored metadata");
  using K = vorn::core::in_memory::Datum::Kind;
  switch (d.kind()) {
    case K::Null:
      return py::none();
    case K::Bool:
      return py::bool_(d.as_bool());
    case K::Int:
      return py::int_(d.as_int());
    case K::BigInt:
      // Held as decimal text, hence the base 10 parse.
      return py::reinterpret_steal<py::object>(PyLong_FromString(d.text().c_str(), nullptr, 10));
    case K::Float:
      return py::float_(d.as_float());
    case K::Text:
      // With surrogatepass a lone surrogate such as U+D800 decodes back instead of raising.
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(d.text().data(), static_cast<Py_ssize_t>(d.text().size()), "surrogatepass"));
    case K::Bytes:
      return py::bytes(d.text());
    // Any kind left is read as a sequence of items and comes back as a list.
    default: {
      py::list items;
      for (const auto& item : d.items()) items.append(from_datum(item));
      return items;
    }
  }
}

// For "a.b" the first turn looks up "a" and moves start to 2, the second finds no further dot and
// returns the value of "b". A key that itself contains a dot can't be reached this way.
py::object nested_value(py::object obj, py::object key_path) {
  const std::string path = utf8(py::str(key_path));
  py::object current = obj;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Segments remain but the value is no dict, as for "a.b" over {"a": 5}.
    if (!PyDict_Check(current.ptr())) return py::none();
    py::str key(segment);
    PyObject* found = PyDict_GetItemWithError(current.ptr(), key.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    // The found value is borrowed from the current dict, so it gets its own reference before that
    // dict is let go.
    current = py::reinterpret_borrow<py::object>(found);
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

py::object chunk_field_value(py::object chunk, py::object field_path) {
  const std::string path = utf8(py::str(field_path));
  // These three names win over metadata keys spelled the same; such a key is still reachable as
  // "metadata.id".
  if (path == "id") return chunk.attr(pyrt::name<"id">());
  if (path == "content") return chunk.attr(pyrt::name<"content">());
  if (path == "score") return chunk.attr(pyrt::name<"score">());
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (metadata.is_none() || !PyDict_Check(metadata.ptr()) || PyDict_Size(metadata.ptr()) == 0) return py::none();
  constexpr std::string_view prefix = "metadata.";
  if (path.starts_with(prefix)) return nested_value(metadata, py::str(path.substr(prefix.size())));
  // Without the prefix the whole path is one key: "a.b" looks up the key "a.b" and doesn't
  // descend.
  PyObject* found = PyDict_GetItemWithError(metadata.ptr(), field_path.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(found);
}

// On a little-endian machine "<d" gives size 8 unswapped and ">f" gives size 4 swapped.
FloatFormat float_format(const char* format) {
  if (!format) return {};  // unsigned bytes
  const char* f = format;
  const std::uint16_t probe = 1;
  const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  bool want_little = little;
  switch (*f) {
    case '@':
    case '=':
      ++f;
      break;
    case '<':
      want_little = true;
      ++f;
      break;
    case '>':
    case '!':
      want_little = false;
      ++f;
      break;
    default:
      break;
  }
  // Exactly one character may follow the mark, so "2f" is refused; testing f[0] first keeps f[1]
  // within the string.
  if (f[0] == '\0' || f[1] != '\0') return {};
  const bool swapped = want_little != little;
  if (f[0] == 'f') return {4, swapped};
  if (f[0] == 'd') return {8, swapped};
  return {};
}

bool vector_buffer(PyObject* o) {
  return !PyList_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && PyObject_CheckBuffer(o);
}

bool plain_vector_buffer(PyObject* o) {
  // Classes written in Python are heap types. Extension types allocated the same way are turned
  // away too, so false doesn't prove that Python code would run.
  return !(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE) && vector_buffer(o);
}

}  // namespace vorn::datastore::in_memory
