// vorn_datastore.graph_data_store: the store-per-engine graph data stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store", "Graph data stores, one object per connection to a graph engine.") {}
