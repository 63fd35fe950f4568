// What other modules use of vorn_datastore.core.capabilities.encryption_capability in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::capabilities {

// EncryptionCapability
inline pyrt::Exported encryption_capability_class{"vorn_datastore.core.capabilities.encryption_capability"};

}  // namespace vorn::datastore::capabilities
