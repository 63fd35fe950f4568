// What other modules use of vorn_core.logging in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::core_lib {

// LoggerManager
inline pyrt::Exported logger_manager_class{"vorn_core.logging"};

}  // namespace vorn::core_lib
