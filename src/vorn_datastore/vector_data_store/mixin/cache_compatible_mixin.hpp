// What other modules use of the cache mixin in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::vector_store {

// CacheCompatibleMixin.
inline pyrt::Exported cache_compatible_mixin_class{"vorn_datastore.vector_data_store.mixin.cache_compatible_mixin"};

}  // namespace vorn::datastore::vector_store
