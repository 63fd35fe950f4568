// What other modules use of the embedding-model invoker modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::inference {

// BaseEMInvoker
inline pyrt::Exported base_em_invoker_class{"vorn_inference.em_invoker.em_invoker"};
// HashingEMInvoker
inline pyrt::Exported hashing_em_invoker_class{"vorn_inference.em_invoker.hashing_em_invoker"};

}  // namespace vorn::inference
