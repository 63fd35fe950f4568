// What other modules use of vorn_datastore.kms.kms in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::kms {

// BaseKeyManagementService
inline pyrt::Exported base_kms_class{"vorn_datastore.kms.kms"};

}  // namespace vorn::datastore::kms
