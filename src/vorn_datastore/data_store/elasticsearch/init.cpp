// vorn_datastore.data_store.elasticsearch: the Elasticsearch back end.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.elasticsearch", "The Elasticsearch back end.") {
  pyrt::export_from(m, {{"vorn_datastore.data_store.elasticsearch.hybrid", "ElasticsearchHybridCapability"},
                        {"vorn_datastore.data_store.elasticsearch.vector", "ElasticsearchVectorCapability"}});
}
