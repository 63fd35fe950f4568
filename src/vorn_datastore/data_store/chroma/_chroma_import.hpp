// What other modules use of vorn_datastore.data_store.chroma._chroma_import in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::chroma {

// The module's `safe_import_chromadb`: the Chroma client library, loaded
// through the one import guard. Failures are raised as Python errors.
pybind11::object safe_import_chromadb();

}  // namespace vorn::datastore::chroma
