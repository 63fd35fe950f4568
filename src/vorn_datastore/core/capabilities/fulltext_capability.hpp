// What other modules use of vorn_datastore.core.capabilities.fulltext_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// BaseFulltextCapability
inline pyrt::Exported fulltext_capability_base{"vorn_datastore.core.capabilities.fulltext_capability"};

}  // namespace vorn::datastore::capabilities
