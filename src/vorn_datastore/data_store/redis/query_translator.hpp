// What other modules use of vorn_datastore.data_store.redis.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::redis {

// The RedisQueryTranslator class.
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.redis.query_translator"};

}  // namespace vorn::datastore::redis
