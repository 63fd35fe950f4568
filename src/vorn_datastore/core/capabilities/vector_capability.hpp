// What other modules use of vorn_datastore.core.capabilities.vector_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseVectorCapability
inline pyrt::Exported vector_capability_base{"vorn_datastore.core.capabilities.vector_capability"};

}  // namespace vorn::datastore::capabilities
