// What other modules call of vorn_datastore.core.capabilities.data_store_capability
// in C++ (the module's functions of the same names).
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

namespace py = pybind11;

// DataStoreCapability
inline pyrt::Exported data_store_capability_class{"vorn_datastore.core.capabilities.data_store_capability"};

// Whether a delete has neither filters nor scoping options (a safety no-op).
bool is_empty_delete_request(py::object filters, py::object options);
// A new Chunk with the existing id, the updated content and the merged metadata.
py::object create_updated_chunk(py::object existing_chunk, py::object update_values,
                                bool include_direct_metadata_updates);

}  // namespace vorn::datastore::capabilities
