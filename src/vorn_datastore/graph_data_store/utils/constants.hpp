// What other modules use of vorn_datastore.graph_data_store.utils.constants in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_constants {

// GraphitiRerankerType (the enumeration of reranker choices)
inline pyrt::Exported graphiti_reranker_type_enum{"vorn_datastore.graph_data_store.utils.constants"};
// LightRAGKeys
inline pyrt::Exported light_rag_keys_class{"vorn_datastore.graph_data_store.utils.constants"};
// LightRAGConstants
inline pyrt::Exported light_rag_constants_class{"vorn_datastore.graph_data_store.utils.constants"};
// LightRAGPostgresStorageConstants
inline pyrt::Exported light_rag_postgres_storage_constants_class{"vorn_datastore.graph_data_store.utils.constants"};

}  // namespace vorn::datastore::graph_constants
