// vorn_datastore.data_store.elasticsearch: the Elasticsearch back end.
#include "pyrt/module.hpp"

// Fills the package module with four classes re-exported from its submodules, each given as a pair
// of defining module and class name, so renaming a class or moving its module means changing its
// pair here too.
PYRT_MODULE("vorn_datastore.data_store.elasticsearch", "Elasticsearch capability implementations for the datastore.") {
  // The export list, in order.
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.elasticsearch.data_store", "ElasticsearchDataStore"},
                           {"vorn_datastore.data_store.elasticsearch.fulltext", "ElasticsearchFulltextCapability"},
                           {"vorn_datastore.data_store.elasticsearch.hybrid", "ElasticsearchHybridCapability"},
                           {"vorn_datastore.data_store.elasticsearch.vector", "ElasticsearchVectorCapability"},
                       });
}
