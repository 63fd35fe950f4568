// The Elasticsearch Engine (engine.hpp).
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"

namespace vorn::datastore::elasticsearch {

namespace {
pyrt::Lazy Q{"elasticsearch.dsl", "Q"};
pyrt::Lazy AsyncSearch{"elasticsearch.dsl", "AsyncSearch"};
pyrt::Lazy AsyncUpdateByQuery{"elasticsearch.dsl", "AsyncUpdateByQuery"};
pyrt::Lazy MatchAll{"elasticsearch.dsl.query", "MatchAll"};
pyrt::Lazy ConflictError{"elasticsearch", "ConflictError"};
pyrt::Lazy BulkIndexError{"elasticsearch.helpers", "BulkIndexError"};
pyrt::Lazy Translator{"vorn_datastore.data_store.elasticsearch.query_translator", "ElasticsearchQueryTranslator"};
}  // namespace

const elastic::Engine kEngine{"elasticsearch", "elasticsearch", Q,        AsyncSearch,   AsyncUpdateByQuery,
                              MatchAll,        ConflictError,   BulkIndexError, Translator};

}  // namespace vorn::datastore::elasticsearch
