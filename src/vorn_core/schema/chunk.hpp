// What other modules use of vorn_core.schema.chunk in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::core_lib {

// Chunk
inline pyrt::Exported chunk_class{"vorn_core.schema.chunk"};

}  // namespace vorn::core_lib
