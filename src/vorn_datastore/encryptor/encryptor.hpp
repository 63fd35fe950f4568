// What other modules use of vorn_datastore.encryptor.encryptor in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::encryptor {

// BaseEncryptor
inline pyrt::Exported base_encryptor_class{"vorn_datastore.encryptor.encryptor"};

}  // namespace vorn::datastore::encryptor
