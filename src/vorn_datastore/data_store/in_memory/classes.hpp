// The classes of the in-memory store's modules that other modules make or
// check in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::in_memory {

// InMemoryIndex
inline pyrt::Exported index_class{"vorn_datastore.data_store.in_memory.index"};
// InMemoryFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.in_memory.fulltext"};
// InMemoryDataStore
inline pyrt::Exported data_store_class{"vorn_datastore.data_store.in_memory.data_store"};
// InMemoryVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.in_memory.vector"};

}  // namespace vorn::datastore::in_memory
