// What other modules use of vorn_datastore.cache.hybrid_cache.utils in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// generate_key_from_func, the default key function of the `cache` decorator.
inline pyrt::Exported hybrid_key_from_func_function{"vorn_datastore.cache.hybrid_cache.utils"};

}  // namespace vorn::datastore::cache
