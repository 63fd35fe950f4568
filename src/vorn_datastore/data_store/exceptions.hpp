// What other modules use of vorn_datastore.data_store.exceptions in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::data_store {

// NotSupportedException
inline pyrt::Exported not_supported_class{"vorn_datastore.data_store.exceptions"};
// NotRegisteredException
inline pyrt::Exported not_registered_class{"vorn_datastore.data_store.exceptions"};

}  // namespace vorn::datastore::data_store
