// What other modules use of vorn_datastore.encryptor.key_ring.key_ring in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::key_ring {

// BaseKeyRing
inline pyrt::Exported base_key_ring_class{"vorn_datastore.encryptor.key_ring.key_ring"};

}  // namespace vorn::datastore::key_ring
