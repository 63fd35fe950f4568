// What other modules use of vorn_datastore.data_store.build_data_store in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::data_store {

// The function `build_data_store`, called as Python calls it (its argument
// checks and errors included).
inline pyrt::Exported build_data_store_function{"vorn_datastore.data_store.build_data_store"};

}  // namespace vorn::datastore::data_store
