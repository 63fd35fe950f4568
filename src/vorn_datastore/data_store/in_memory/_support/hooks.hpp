// What the in-memory full-text and vector capabilities share: their state
// (`store`, `index`, `_logger`), logging and the delete and clear hooks.
#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"

namespace vorn::datastore::in_memory {

// The declared query features: every filter operator; limit and offset,
// and the ordering options when `ordering`.
py::object in_memory_query_features(bool ordering);
// Sets `store` (the given dict, or a new one), `index` and `_logger` (named
// after the instance's class) after the base constructor has run.
void init_state(py::object self, py::object store, py::object index);
std::shared_ptr<IndexState> index_of(py::handle self);
void log(py::handle self, const char* level, const std::string& message);
py::object normalize_filters(py::handle self, py::handle filters);
// The delete hook after its preliminaries; `what` is "fulltext store" or "vector store".
void delete_chunks(py::handle self, py::handle filters, py::handle options, const char* what);
// Logs "Failed to update batch in <what>: <error>" for the error being handled.
void log_update_failure(py::handle self, const py::error_already_set& error, const char* what);

}  // namespace vorn::datastore::in_memory
