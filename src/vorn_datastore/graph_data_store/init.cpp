// vorn_datastore.graph_data_store: the graph data stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store", "Graph data stores.") {}
