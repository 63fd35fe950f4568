// What other modules use of vorn_datastore.data_store.file_system.file in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::file_system {

// FileSystemFileCapability
inline pyrt::Exported file_capability_class{"vorn_datastore.data_store.file_system.file"};

}  // namespace vorn::datastore::file_system
