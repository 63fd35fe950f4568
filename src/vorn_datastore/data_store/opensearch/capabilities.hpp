// What other modules use of the OpenSearch capability modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::opensearch {

// OpenSearchFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.opensearch.fulltext"};
// OpenSearchVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.opensearch.vector"};
// OpenSearchVectorEngine
inline pyrt::Exported vector_engine_enum{"vorn_datastore.data_store.opensearch.vector"};
// OpenSearchHybridCapability
inline pyrt::Exported hybrid_capability_class{"vorn_datastore.data_store.opensearch.hybrid"};

}  // namespace vorn::datastore::opensearch
