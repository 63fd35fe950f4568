// vorn_datastore.data_store.opensearch.fulltext: the OpenSearch full-text
// capability (the shared Elastic-like capability on the OpenSearch client
// library).
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/fulltext.hpp"
#include "vorn_datastore/data_store/opensearch/_support/engine.hpp"
#include "vorn_datastore/data_store/opensearch/capabilities.hpp"

namespace os = vorn::datastore::opensearch;

// Builds the full-text class by instantiating the shared Elastic-like definition for kEngine while
// the Python module is being set up. What is specific to OpenSearch is passed in here: the class
// name and text, the client and translator type names, and three switches. The result is stored in
// fulltext_capability_class, the handle through which other C++ code reaches the class.
PYRT_MODULE("vorn_datastore.data_store.opensearch.fulltext", "The OpenSearch full-text capability.") {
  os::fulltext_capability_class.set(vorn::datastore::elastic::define_fulltext_capability<os::kEngine>(
      m, "OpenSearchFulltextCapability",
      "OpenSearch implementation of fulltext search and CRUD capability.\n\n"
      "On one index: bulk create, by-field retrieval, BM25, completion autocomplete,\n"
      "prefix autosuggest, shingles and fuzzy search, scripted update, deletes and\n"
      "clear. A chunk is the document ``_id`` = id with its content under\n"
      "``query_field`` and its metadata under \"metadata\".",
      "AsyncOpenSearch", "OpenSearchQueryTranslator",
      {.fuzzy_defaults = true, .by_field_extras = true, .delete_by_id_extras = true}));
  // The last two names are not created in this module body; they are expected from the shared
  // definition, which therefore has to run first.
  pyrt::set_exports(m, {"OpenSearchFulltextCapability", "SupportedQueryMethods", "QUERY_REQUIRED_STRATEGIES"});
}
