// vorn_datastore.graph_data_store: the store-per-engine graph data stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store", "Graph data stores, one object per connection to a graph engine.") {
  pyrt::export_from(m, {{"vorn_datastore.graph_data_store.light_rag_postgres_data_store", "LightRAGPostgresDataStore"}});
}
