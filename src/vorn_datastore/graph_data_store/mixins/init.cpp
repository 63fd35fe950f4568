// vorn_datastore.graph_data_store.mixins: interfaces a graph data store may add.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store.mixins", "Interfaces a graph data store may add.") {
  pyrt::export_from(m, {{"vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin", "AgenticGraphToolsMixin"}});
}
