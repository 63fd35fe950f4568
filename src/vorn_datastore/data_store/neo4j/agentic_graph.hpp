// What other modules use of vorn_datastore.data_store.neo4j.agentic_graph in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::neo4j {

// Neo4jAgenticGraphCapability
inline pyrt::Exported agentic_graph_capability_class{"vorn_datastore.data_store.neo4j.agentic_graph"};

}  // namespace vorn::datastore::neo4j
