// What other modules use of vorn_datastore.graph_data_store.graphiti_graph_rag_data_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_rag {

// GraphitiGraphRAGDataStore
inline pyrt::Exported graphiti_graph_rag_data_store_class{"vorn_datastore.graph_data_store.graphiti_graph_rag_data_store"};

}  // namespace vorn::datastore::graph_rag
