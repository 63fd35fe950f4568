// What other modules use of vorn_datastore.graph_data_store.falkordb_graph_data_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_store {

// FalkorDBGraphDataStore
inline pyrt::Exported falkordb_graph_data_store_class{"vorn_datastore.graph_data_store.falkordb_graph_data_store"};

}  // namespace vorn::datastore::graph_store
