// Python-side field lookups of the in-memory back end (they return the
// chunk's own objects) and stored values back as Python values.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "core/in_memory/datum.hpp"

namespace vorn::datastore::in_memory {

namespace py = pybind11;

// A stored scalar (or container) as a new Python value.
py::object from_datum(const vorn::core::in_memory::Datum& d);
// The value at a dot-separated path of nested dicts, or None.
py::object nested_value(py::object obj, py::object key_path);
// The chunk's value at a field path, or None.
py::object chunk_field_value(py::object chunk, py::object field_path);
// The element kind of a buffer format read as a vector: 'f' or 'd', with an
// optional byte-order mark ('@', '=', '<', '>', '!'); size 0 for any other.
struct FloatFormat {
  std::size_t size = 0;  // 4 or 8; 0: not a float vector
  bool swapped = false;  // stored in the other byte order than this machine's
};
FloatFormat float_format(const char* format);
// Whether a value under metadata "vector" is read as a buffer of floats: it
// exports a buffer and is neither bytes nor a bytearray (data, never
// vectors). Lists are read as lists.
bool vector_buffer(PyObject* o);
// The same, for a buffer whose export runs no Python code (its type is
// built in, not a class of Python code, which may define __buffer__).
bool plain_vector_buffer(PyObject* o);

}  // namespace vorn::datastore::in_memory
