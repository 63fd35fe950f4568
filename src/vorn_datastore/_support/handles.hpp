// The objects of this distribution's own Python modules that several files of
// the extension use, under one set of names: the pyrt::Exported handles the
// defining modules hand out in their headers (filled when that module runs,
// see pyrt/exported.hpp), and the LangChain embeddings class, which its module
// makes on first use. A file names the ones it uses:
//
//   using vorn::datastore::handles::core_Chunk;
//   py::object chunk = core_Chunk()(py::arg("content") = text);
//
// The standard-library handles are in pyrt/stdlib.hpp; the SQLAlchemy ones
// the SQL and PostgreSQL stores share are in
// data_store/sql/_support/sqlalchemy.hpp. A handle only one or two files use
// stays in those files. A back end's own handles (its query translator, the
// elastic-like core) are used from that back end's header, never from here:
// a change to a back end recompiles that back end only.
#pragma once

#include "pyrt/imports.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/schema/chunk.hpp"
#include "vorn_core/utils/concurrency.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/core/capabilities/encryption_capability.hpp"
#include "vorn_datastore/core/capabilities/file_capability.hpp"
#include "vorn_datastore/core/capabilities/fulltext_capability.hpp"
#include "vorn_datastore/core/capabilities/hybrid_capability.hpp"
#include "vorn_datastore/core/capabilities/vector_capability.hpp"
#include "vorn_datastore/core/filters/schema.hpp"
#include "vorn_datastore/data_store/base.hpp"
#include "vorn_datastore/encryptor/encryptor.hpp"
#include "vorn_inference/em_invoker/langchain.hpp"

namespace vorn::datastore::handles {

// vorn_core
inline pyrt::Exported& core_asyncify = vorn::core_lib::asyncify_function;
inline pyrt::Exported& core_Chunk = vorn::core_lib::chunk_class;
inline pyrt::Exported& core_DebugInfo = vorn::core_lib::debug_info_type;
inline pyrt::Exported& core_BaseError = vorn::core_lib::base_error_class;
inline pyrt::Exported& core_LoggerManager = vorn::core_lib::logger_manager_class;
inline pyrt::Exported& core_syncify = vorn::core_lib::syncify_function;

// Filters
inline pyrt::Exported& schema_FilterClause = filters::filter_clause_class;
inline pyrt::Exported& schema_FilterCondition = filters::filter_condition_enum;
inline pyrt::Exported& schema_FilterOperator = filters::filter_operator_enum;
inline pyrt::Exported& schema_QueryFeatureSupport = filters::query_feature_support_class;
inline pyrt::Exported& schema_QueryFilter = filters::query_filter_class;
inline pyrt::Exported& schema_QueryOptionFeature = filters::query_option_feature_enum;
inline pyrt::Exported& schema_QueryOptions = filters::query_options_class;

// Stores and capabilities
inline pyrt::Exported& base_BaseDataStore = data_store::base_data_store_class;
inline pyrt::Exported& base_BaseVectorCapability = capabilities::vector_capability_base;
inline pyrt::Exported& base_BaseFulltextCapability = capabilities::fulltext_capability_base;
inline pyrt::Exported& base_BaseHybridCapability = capabilities::hybrid_capability_base;
inline pyrt::Exported& base_BaseFileCapability = capabilities::file_capability_base;
inline pyrt::Exported& base_DataStoreCapability = capabilities::data_store_capability_class;
inline pyrt::Exported& base_EncryptionCapability = capabilities::encryption_capability_class;
inline pyrt::Exported& base_HybridSearchType = capabilities::hybrid_search_type_enum;
inline pyrt::Exported& base_CapabilityType = data_store::capability_type_enum;
inline pyrt::Exported& encryptor_BaseEncryptor = encryptor::base_encryptor_class;
// Made on first use (it loads LangChain): a function, called as the handles are.
inline constexpr auto& inference_EMInvokerEmbeddings = vorn::inference::em_invoker_embeddings_class;

}  // namespace vorn::datastore::handles
