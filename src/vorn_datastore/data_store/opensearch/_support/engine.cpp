// The OpenSearch Engine (engine.hpp).
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/opensearch/query_translator.hpp"

namespace vorn::datastore::opensearch {

namespace {
// Names the OpenSearch client classes by module path and class name, then binds them into the one
// table the shared Elastic-like code works from.
pyrt::Lazy Q{"opensearchpy", "Q"};
pyrt::Lazy AsyncSearch{"opensearchpy._async.helpers.search", "AsyncSearch"};
pyrt::Lazy AsyncUpdateByQuery{"opensearchpy._async.helpers.update_by_query", "AsyncUpdateByQuery"};
pyrt::Lazy MatchAll{"opensearchpy.helpers.query", "MatchAll"};
pyrt::Lazy ConflictError{"opensearchpy.exceptions", "ConflictError"};
pyrt::Lazy BulkIndexError{"opensearchpy.helpers", "BulkIndexError"};
}  // namespace

// The header's extern declaration gives this const external linkage, so other files can refer to
// it. The names above are defined first because objects in one file are initialised in order.
const elastic::Engine kEngine{"opensearchpy", "opensearch", Q,        AsyncSearch,   AsyncUpdateByQuery,
                              MatchAll,       ConflictError, BulkIndexError, query_translator_class};

}  // namespace vorn::datastore::opensearch
