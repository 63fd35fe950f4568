// Dense vectors of the Milvus capabilities: lengths checked for the whole
// request first; lists of numbers are handed to the client as they are, other
// vectors read once into one contiguous block and handed over as lists of
// floats; and the dimension of an existing collection's vector field.
#pragma once

#include <cstddef>
#include <functional>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::milvus {

namespace py = pybind11;

// The default dense index parameters by index type: IVF_FLAT {"nlist": 128},
// HNSW {"M": 16, "efConstruction": 100} (a new dict each call).
py::dict default_index_params_map();

// One list per vector (the caller's own lists, or new lists of floats). A vector whose length is not `dimension`
// calls `mismatch(length)` (which raises) before anything is read.
py::list vector_rows(py::handle vectors, long long dimension, const std::function<void(std::size_t)>& mismatch);

// The "dim" of `vector_field` in the collection's description; ValueError
// "Vector dimension is required when creating a new collection." for a
// missing collection, "Vector dimension not found for field '<f>'. Please
// specify dimension." when no such field has one.
pyrt::Task infer_dimension(py::object client, py::object collection, py::object vector_field);

}  // namespace vorn::datastore::milvus
