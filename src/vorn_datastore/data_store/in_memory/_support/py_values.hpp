// Python-side field lookups of the in-memory back end (they return the
// chunk's own objects) and stored values back as Python values.
#pragma once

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
// The form a vector is stored in: a one-dimensional buffer of float32 or
// float64 values (a NumPy row, an array.array, a memoryview; any byte
// order and stride) becomes a new list of floats, which searches read; any
// other value is returned itself.
py::object stored_vector(py::handle vector);

}  // namespace vorn::datastore::in_memory
