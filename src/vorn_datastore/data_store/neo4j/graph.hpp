// What other modules use of vorn_datastore.data_store.neo4j.graph in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::neo4j {

// Neo4jGraphCapability
inline pyrt::Exported graph_capability_class{"vorn_datastore.data_store.neo4j.graph"};

}  // namespace vorn::datastore::neo4j
