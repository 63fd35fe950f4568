// The local hashing embedder's bounds, shared by the embedder and by the
// factory that builds it from a model id.
#pragma once

#include <cstddef>

namespace vorn::inference::hashing {

// The largest number of buckets: one vector of this many floats is about
// half a megabyte as a Python list.
inline constexpr std::size_t kMaxDimension = std::size_t{1} << 16;

}  // namespace vorn::inference::hashing
