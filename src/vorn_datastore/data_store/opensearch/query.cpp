// vorn_datastore.data_store.opensearch.query: the search and deletion
// helpers the OpenSearch capabilities share.
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/query_helpers.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/opensearch/query.hpp"

namespace os = vorn::datastore::opensearch;

// Creates the search and deletion helpers in this module from the shared Elastic-like definitions,
// instantiated for kEngine. Three of them are then read back from the module into C++ handles,
// which the hybrid and vector capabilities pass on to shared code; the definitions must therefore
// run first.
PYRT_MODULE("vorn_datastore.data_store.opensearch.query",
            "Search building and deletion helpers of the OpenSearch back end.") {
  vorn::datastore::elastic::define_query_helpers<os::kEngine>(m, "AsyncOpenSearch", "Any", "Any", false);
  os::delete_by_query_function.set(m.attr("delete_by_query"));
  os::delete_by_id_function.set(m.attr("delete_by_id"));
  os::create_search_with_filters_function.set(m.attr("create_search_with_filters"));
  pyrt::set_exports(m, {"create_search_with_filters", "apply_filter_query_to_search", "delete_by_query",
                        "delete_by_id"});
}
