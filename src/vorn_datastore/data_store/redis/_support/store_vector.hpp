// The vector registration of RedisDataStore (`with_vector`, `vector` and
// `_initialize_vector_capabilities`), kept beside the vector capability: the
// store module hands its class builder to add_vector_registration before the
// class is finished.
#pragma once

#include "pyrt/classes.hpp"

namespace vorn::datastore::redis {

void add_vector_registration(pyrt::ClassBuilder& cls);

// The named keyword of a capability initialisation hook, or the host's
// missing-key error (KeyError) naming it.
pybind11::object required_keyword(const pybind11::kwargs& kwargs, const char* name);

}  // namespace vorn::datastore::redis
