// vorn_datastore.graph_data_store.schema: the direction, position and triplet
// types of graph exploration. They are the very objects of the capability
// family's agentic interface, so values and isinstance checks hold across both.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store.schema",
            "Types of graph exploration: RelationshipDirection, SearchPosition and Triplet.") {
  constexpr const char* kFrom = "vorn_datastore.core.capabilities.agentic_graph_capability";
  for (const char* name : {"RelationshipDirection", "SearchPosition", "Triplet"}) pyrt::reexport(m, kFrom, name);
}
