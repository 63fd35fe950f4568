// The Elasticsearch Engine (engine.hpp).
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/query_translator.hpp"

namespace vorn::datastore::elasticsearch {

namespace {
// Names the Elasticsearch client's classes by module and attribute and gathers them, with the
// query translator class, into the one Engine that the shared Elastic-like code works on.
pyrt::Lazy Q{"elasticsearch.dsl", "Q"};
pyrt::Lazy AsyncSearch{"elasticsearch.dsl", "AsyncSearch"};
pyrt::Lazy AsyncUpdateByQuery{"elasticsearch.dsl", "AsyncUpdateByQuery"};
pyrt::Lazy MatchAll{"elasticsearch.dsl.query", "MatchAll"};
pyrt::Lazy ConflictError{"elasticsearch", "ConflictError"};
pyrt::Lazy BulkIndexError{"elasticsearch.helpers", "BulkIndexError"};
}  // namespace

// The entries are positional, so their order has to follow the Engine's members.
const elastic::Engine kEngine{"elasticsearch", "elasticsearch", Q,        AsyncSearch,   AsyncUpdateByQuery,
                              MatchAll,        ConflictError,   BulkIndexError, query_translator_class};

}  // namespace vorn::datastore::elasticsearch
