// What other modules use of vorn_datastore.encryptor.aes_gcm_encryptor in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::encryptor {

// InvalidTag
inline pyrt::Exported invalid_tag_class{"vorn_datastore.encryptor.aes_gcm_encryptor"};

}  // namespace vorn::datastore::encryptor
