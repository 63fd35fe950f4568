// What other modules use of vorn_datastore.data_store.sql.schema in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::sql {

// The module's `ChunkModel` (borrowed; kept for the life of the process),
// made with its declarative base on first use as the module attribute is.
pybind11::handle chunk_model();

}  // namespace vorn::datastore::sql
