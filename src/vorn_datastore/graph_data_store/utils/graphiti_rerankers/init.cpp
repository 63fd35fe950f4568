// vorn_datastore.graph_data_store.utils.graphiti_rerankers: rerankers handed to
// the knowledge-graph engine; each is imported from its own module.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store.utils.graphiti_rerankers", "Rerankers for the Graphiti engine.") {}
