// What other modules use of vorn_datastore.core.capabilities.file_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseFileCapability
inline pyrt::Exported file_capability_base{"vorn_datastore.core.capabilities.file_capability"};

}  // namespace vorn::datastore::capabilities
