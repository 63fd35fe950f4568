// What other modules use of vorn_datastore.core.capabilities.agentic_graph_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseAgenticGraphCapability
inline pyrt::Exported agentic_graph_capability_base{"vorn_datastore.core.capabilities.agentic_graph_capability"};
// RelationshipDirection
inline pyrt::Exported relationship_direction_enum{"vorn_datastore.core.capabilities.agentic_graph_capability"};
// SearchPosition
inline pyrt::Exported search_position_enum{"vorn_datastore.core.capabilities.agentic_graph_capability"};
// Triplet
inline pyrt::Exported triplet_class{"vorn_datastore.core.capabilities.agentic_graph_capability"};

}  // namespace vorn::datastore::capabilities
