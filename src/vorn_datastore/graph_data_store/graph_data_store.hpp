// What other modules use of vorn_datastore.graph_data_store.graph_data_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_store {

// BaseGraphDataStore
inline pyrt::Exported base_graph_data_store_class{"vorn_datastore.graph_data_store.graph_data_store"};

// The word the deprecation message of the older upsert arguments awaits on.
inline constexpr const char* kReceiver = "store";

}  // namespace vorn::datastore::graph_store
