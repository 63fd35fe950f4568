// What other modules use of vorn_datastore.key_value_store.key_value_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::key_value_store {

// Metadata
inline pyrt::Exported metadata_record{"vorn_datastore.key_value_store.key_value_store"};
// Secret
inline pyrt::Exported secret_record{"vorn_datastore.key_value_store.key_value_store"};
// WriteOption
inline pyrt::Exported write_option_record{"vorn_datastore.key_value_store.key_value_store"};
// BaseKeyValueStore
inline pyrt::Exported base_key_value_store_class{"vorn_datastore.key_value_store.key_value_store"};

}  // namespace vorn::datastore::key_value_store
