// The objects of this distribution's own Python modules that several files of
// the extension use, declared once. Each is a pyrt::Lazy (pyrt/imports.hpp):
// resolved on first call, never when the package is imported, and kept. A
// file names the ones it uses:
//
//   using vorn::datastore::handles::core_Chunk;
//   py::object chunk = core_Chunk()(py::arg("content") = text);
//
// The standard-library handles are in pyrt/stdlib.hpp; the SQLAlchemy ones
// the SQL and PostgreSQL stores share are in
// data_store/sql/_support/sqlalchemy.hpp. A handle only one or two files use
// stays in those files.
#pragma once

#include "pyrt/imports.hpp"

namespace vorn::datastore::handles {

// vorn_core
inline pyrt::Lazy core_asyncify{"vorn_core.utils", "asyncify"};
inline pyrt::Lazy core_check_optional_packages{"vorn_core.utils", "check_optional_packages"};
inline pyrt::Lazy core_Chunk{"vorn_core.schema", "Chunk"};
inline pyrt::Lazy core_DebugInfo{"vorn_core.exceptions", "DebugInfo"};
inline pyrt::Lazy core_LoggerManager{"vorn_core.utils", "LoggerManager"};
inline pyrt::Lazy core_syncify{"vorn_core.utils", "syncify"};

// Filters
inline pyrt::Lazy schema_FilterClause{"vorn_datastore.core.filters.schema", "FilterClause"};
inline pyrt::Lazy schema_FilterCondition{"vorn_datastore.core.filters.schema", "FilterCondition"};
inline pyrt::Lazy schema_FilterOperator{"vorn_datastore.core.filters.schema", "FilterOperator"};
inline pyrt::Lazy schema_QueryFeatureSupport{"vorn_datastore.core.filters.schema", "QueryFeatureSupport"};
inline pyrt::Lazy schema_QueryFilter{"vorn_datastore.core.filters.schema", "QueryFilter"};
inline pyrt::Lazy schema_QueryOptions{"vorn_datastore.core.filters.schema", "QueryOptions"};

// Stores and capabilities
inline pyrt::Lazy base_BaseDataStore{"vorn_datastore.data_store.base", "BaseDataStore"};
inline pyrt::Lazy base_BaseVectorCapability{"vorn_datastore.core.capabilities.vector_capability", "BaseVectorCapability"};
inline pyrt::Lazy base_CapabilityType{"vorn_datastore.data_store.base", "CapabilityType"};
inline pyrt::Lazy base_ElasticLikeCore{"vorn_datastore.data_store._elastic_core.elastic_like_core", "ElasticLikeCore"};
inline pyrt::Lazy batching_validate_batch_size{"vorn_datastore.utils.batching", "validate_batch_size"};
inline pyrt::Lazy encryptor_BaseEncryptor{"vorn_datastore.encryptor.encryptor", "BaseEncryptor"};
inline pyrt::Lazy inference_EMInvokerEmbeddings{"vorn_inference.em_invoker.langchain", "EMInvokerEmbeddings"};

// Query translators of the stores that share them across their modules
inline pyrt::Lazy chroma_ChromaQueryTranslator{"vorn_datastore.data_store.chroma.query_translator", "ChromaQueryTranslator"};
inline pyrt::Lazy opensearch_OpenSearchQueryTranslator{"vorn_datastore.data_store.opensearch.query_translator", "OpenSearchQueryTranslator"};

}  // namespace vorn::datastore::handles
