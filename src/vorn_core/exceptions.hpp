// What other modules use of vorn_core.exceptions in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::core_lib {

// DebugInfo
inline pyrt::Exported debug_info_type{"vorn_core.exceptions"};
// BaseError
inline pyrt::Exported base_error_class{"vorn_core.exceptions"};

}  // namespace vorn::core_lib
