// What other modules use of the Milvus modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::milvus {

// MilvusQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.milvus.query_translator"};
// MilvusFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.milvus.fulltext"};
// MilvusVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.milvus.vector"};
// MilvusHybridCapability
inline pyrt::Exported hybrid_capability_class{"vorn_datastore.data_store.milvus.hybrid"};

}  // namespace vorn::datastore::milvus
