// What other modules use of vorn_datastore.data_store.redis.vector in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::redis {

// The RedisVectorCapability class.
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.redis.vector"};

}  // namespace vorn::datastore::redis
