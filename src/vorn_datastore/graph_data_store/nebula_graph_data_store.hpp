// What other modules use of vorn_datastore.graph_data_store.nebula_graph_data_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_store {

// NebulaGraphDataStore
inline pyrt::Exported nebula_graph_data_store_class{"vorn_datastore.graph_data_store.nebula_graph_data_store"};

}  // namespace vorn::datastore::graph_store
