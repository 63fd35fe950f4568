// vorn_datastore.data_store.elasticsearch.fulltext: the Elasticsearch
// full-text capability (the shared Elastic-like capability on the
// Elasticsearch client library).
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/fulltext.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/capabilities.hpp"

namespace es = vorn::datastore::elasticsearch;

// Makes the full-text capability by instantiating the shared definition with the Elasticsearch
// engine, then publishes the class through fulltext_capability_class, which the data store uses to
// reach it.
PYRT_MODULE("vorn_datastore.data_store.elasticsearch.fulltext", "The Elasticsearch full-text capability.") {
  // kEngine selects the client library at compile time. The two class names are text for
  // signatures, and the three switches leave the optional behaviours of the shared definition off
  // for this engine.
  es::fulltext_capability_class.set(vorn::datastore::elastic::define_fulltext_capability<es::kEngine>(
      m, "ElasticsearchFulltextCapability",
      "Full-text capability on one Elasticsearch index: bulk create, by-field retrieval,\n"
      "BM25, completion autocomplete, prefix autosuggest, shingles and fuzzy search,\n"
      "scripted update, deletes and clear.\n\n"
      "A chunk is the document ``_id`` = id with its content under ``query_field`` and its\n"
      "metadata under \"metadata\".",
      "AsyncElasticsearch", "ElasticsearchQueryTranslator",
      {.fuzzy_defaults = false, .by_field_extras = false, .delete_by_id_extras = false}));
  pyrt::set_exports(m, {"ElasticsearchFulltextCapability", "SupportedQueryMethods", "QUERY_REQUIRED_STRATEGIES"});
}
