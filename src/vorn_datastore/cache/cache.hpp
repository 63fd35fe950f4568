// What other modules use of vorn_datastore.cache.cache in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// Cache, the cache over a data store.
inline pyrt::Exported cache_class{"vorn_datastore.cache.cache"};

}  // namespace vorn::datastore::cache
