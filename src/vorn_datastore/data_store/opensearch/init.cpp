// vorn_datastore.data_store.opensearch: the OpenSearch back end.
#include "pyrt/module.hpp"

// Fills the package module with the back end's public classes, so that callers can import them
// from one place. Each entry pairs a submodule with a name to take from it; the vector submodule
// appears twice because it supplies both its capability and its engine enum.
PYRT_MODULE("vorn_datastore.data_store.opensearch", "OpenSearch capability implementations for the datastore.") {
  // The export list, in order.
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.opensearch.data_store", "OpenSearchDataStore"},
                           {"vorn_datastore.data_store.opensearch.fulltext", "OpenSearchFulltextCapability"},
                           {"vorn_datastore.data_store.opensearch.hybrid", "OpenSearchHybridCapability"},
                           {"vorn_datastore.data_store.opensearch.vector", "OpenSearchVectorCapability"},
                           {"vorn_datastore.data_store.opensearch.vector", "OpenSearchVectorEngine"},
                       });
}
