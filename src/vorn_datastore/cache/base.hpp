// What other modules use of vorn_datastore.cache.base in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// The MatchingStrategy enum.
inline pyrt::Exported matching_strategy_enum{"vorn_datastore.cache.base"};
// BaseCache, the interface every cache implements.
inline pyrt::Exported base_cache_class{"vorn_datastore.cache.base"};

}  // namespace vorn::datastore::cache
