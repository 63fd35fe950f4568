// vorn_datastore.data_store.opensearch.query_translator: the shared filter
// translation with builders that make the OpenSearch client library's query
// objects (through its query factory Q).
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/translator.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"

namespace py = pybind11;
namespace os = vorn::datastore::opensearch;

PYRT_MODULE("vorn_datastore.data_store.opensearch.query_translator",
            "Filter translation into the OpenSearch query language.") {
  vorn::datastore::elastic::define_query_translator<os::kEngine>(
      m, "OpenSearchSearchT", "OpenSearchQueryTranslator",
      "Translate filters and query options into OpenSearch queries (query objects of\n"
      "``opensearchpy``; ``to_dict()`` gives the JSON the engine receives).\n\n"
      "The rules are the shared Elastic-like translator's; this class makes the queries.",
      "Any");
}
