// What other modules use of vorn_datastore.constants in C++ (its plain values
// are the native ones of core/constants/constants.hpp).
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::constants {

// The DefaultBatchSize enum.
inline pyrt::Exported default_batch_size_enum{"vorn_datastore.constants"};

}  // namespace vorn::datastore::constants
