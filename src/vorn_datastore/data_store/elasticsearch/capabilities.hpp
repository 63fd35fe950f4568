// What other modules use of the Elasticsearch capability modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elasticsearch {

// ElasticsearchFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.elasticsearch.fulltext"};
// ElasticsearchVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.elasticsearch.vector"};
// ElasticsearchHybridCapability (the OpenSearch hybrid capability's base)
inline pyrt::Exported hybrid_capability_class{"vorn_datastore.data_store.elasticsearch.hybrid"};

}  // namespace vorn::datastore::elasticsearch
