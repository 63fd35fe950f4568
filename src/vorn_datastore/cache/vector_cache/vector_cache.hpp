// What other modules use of vorn_datastore.cache.vector_cache.vector_cache in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// VectorCache (its module is imported on the first use, not before).
inline pyrt::Exported vector_cache_class{"vorn_datastore.cache.vector_cache.vector_cache"};

}  // namespace vorn::datastore::cache
