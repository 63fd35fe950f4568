// What other modules use of vorn_datastore.core.capabilities.graph_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseGraphCapability
inline pyrt::Exported graph_capability_base{"vorn_datastore.core.capabilities.graph_capability"};

}  // namespace vorn::datastore::capabilities
