// What other modules use of vorn_inference.lm_invoker.lm_invoker in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::inference {

// BaseLMInvoker
inline pyrt::Exported base_lm_invoker_class{"vorn_inference.lm_invoker.lm_invoker"};

}  // namespace vorn::inference
