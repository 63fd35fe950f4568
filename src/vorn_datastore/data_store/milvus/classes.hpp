// What other modules use of the Milvus modules in C++.
#pragma once

#include <pybind11/pybind11.h>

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
// The NullBucket and TypePriority enums of the utils module.
inline pyrt::Exported null_bucket_enum{"vorn_datastore.data_store.milvus.utils"};
inline pyrt::Exported type_priority_enum{"vorn_datastore.data_store.milvus.utils"};

// The utils module's `create_base_schema`, arguments in their order.
pybind11::object create_base_schema(pybind11::object client, pybind11::object query_field,
                                    pybind11::object id_max_length, pybind11::object content_max_length);

}  // namespace vorn::datastore::milvus
