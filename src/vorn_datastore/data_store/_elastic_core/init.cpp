// vorn_datastore.data_store._elastic_core: what the Elasticsearch and
// OpenSearch back ends share. Private: it exports nothing of its own.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store._elastic_core", "Private shared core for Elasticsearch-like datastores.") {}
