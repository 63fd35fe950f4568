// vorn_datastore.data_store.elasticsearch.query_translator: the shared
// filter translation with builders that make the Elasticsearch DSL's query
// objects.
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/translator.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"

namespace py = pybind11;
namespace es = vorn::datastore::elasticsearch;

// Instantiates the shared Elastic translator template with the Elasticsearch engine descriptor, so
// the translation rules stay in one place and this module supplies only the engine, the Python
// names and the docstring.
PYRT_MODULE("vorn_datastore.data_store.elasticsearch.query_translator",
            "Filter translation into Elasticsearch query DSL.") {
  vorn::datastore::elastic::define_query_translator<es::kEngine>(
      m, "ElasticsearchSearchT", "ElasticsearchQueryTranslator",
      "Translate filters and query options into Elasticsearch DSL queries\n"
      "(``elasticsearch.dsl`` objects; ``to_dict()`` gives the JSON the engine receives).\n\n"
      "The rules are the shared Elastic-like translator's; this class makes the queries.",
      "Query");
}
