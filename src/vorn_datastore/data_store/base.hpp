// What other modules use of vorn_datastore.data_store.base in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::data_store {

// BaseDataStore
inline pyrt::Exported base_data_store_class{"vorn_datastore.data_store.base"};
// CapabilityType
inline pyrt::Exported capability_type_enum{"vorn_datastore.data_store.base"};

}  // namespace vorn::datastore::data_store
