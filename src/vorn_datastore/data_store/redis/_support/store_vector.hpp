// The vector registration of RedisDataStore (`with_vector`, `vector` and
// `_initialize_vector_capabilities`), kept beside the vector capability: the
// store module hands its class builder to add_vector_registration before the
// class is finished.
#pragma once

#include "pyrt/classes.hpp"

namespace vorn::datastore::redis {

void add_vector_registration(pyrt::ClassBuilder& cls);

}  // namespace vorn::datastore::redis
