// What other modules use of vorn_core.utils.retry in C++: the module's
// `retry` (arguments in their order, None for a policy left out) and the
// RetryConfig record.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"
#include "pyrt/task.hpp"

namespace vorn::core_lib {

// RetryConfig
inline pyrt::Exported retry_config_class{"vorn_core.utils.retry"};

pyrt::Task retry(pybind11::object func, pybind11::object retry_config);

}  // namespace vorn::core_lib
