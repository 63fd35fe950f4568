// What other modules use of vorn_core.schema.graph in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::core_lib {

// Node
inline pyrt::Exported node_class{"vorn_core.schema.graph"};
// Edge
inline pyrt::Exported edge_class{"vorn_core.schema.graph"};

}  // namespace vorn::core_lib
