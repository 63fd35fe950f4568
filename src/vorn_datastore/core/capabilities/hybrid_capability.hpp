// What other modules use of vorn_datastore.core.capabilities.hybrid_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseHybridCapability
inline pyrt::Exported hybrid_capability_base{"vorn_datastore.core.capabilities.hybrid_capability"};
// HybridSearchType
inline pyrt::Exported hybrid_search_type_enum{"vorn_datastore.core.capabilities.hybrid_capability"};

}  // namespace vorn::datastore::capabilities
