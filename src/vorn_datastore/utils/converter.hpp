// What other modules call of vorn_datastore.utils.converter in C++ (the
// module's functions of the same names).
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::converter {

namespace py = pybind11;

// 1 / ((1 + distance) + 1e-05).
double l2_distance_to_similarity_score(double distance);
// The Chunk of a LangChain document: its id (metadata's chunk_id, the document's
// id, metadata's id, else a new one), content, metadata and `score` (None:
// the metadata's similarity score).
py::object from_langchain(py::object doc, py::object score);
// The LangChain document of a chunk: its id (a new one when empty), content and
// metadata (the chunk's own mapping).
py::object to_langchain(py::object chunk);

}  // namespace vorn::datastore::converter
