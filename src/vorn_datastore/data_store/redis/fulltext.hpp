// What other modules use of vorn_datastore.data_store.redis.fulltext in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::redis {

// The RedisFulltextCapability class.
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.redis.fulltext"};

}  // namespace vorn::datastore::redis
