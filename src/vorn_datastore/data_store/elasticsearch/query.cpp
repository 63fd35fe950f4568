// vorn_datastore.data_store.elasticsearch.query: the query functions the
// Elasticsearch capabilities share.
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/query_helpers.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/query.hpp"

namespace es = vorn::datastore::elasticsearch;

// Instantiates the shared Elastic query helpers for the Elasticsearch engine as this module's
// functions, then keeps three of them in the C++ handles that the vector capability hands on.
PYRT_MODULE("vorn_datastore.data_store.elasticsearch.query",
            "Search building, filtering and deletion helpers of the Elasticsearch back end.") {
  vorn::datastore::elastic::define_query_helpers<es::kEngine>(m, "AsyncElasticsearch", "AsyncSearch", "Query", true);
  // The handles are filled from attributes of m, so these lines have to follow
  // define_query_helpers, which puts the functions there.
  es::delete_by_query_function.set(m.attr("delete_by_query"));
  es::delete_by_id_function.set(m.attr("delete_by_id"));
  es::create_search_with_filters_function.set(m.attr("create_search_with_filters"));
  pyrt::set_exports(m, {"translate_filter", "apply_filters_and_options", "create_search_with_filters",
                        "apply_filter_query_to_search", "delete_by_query", "delete_by_id"});
}
