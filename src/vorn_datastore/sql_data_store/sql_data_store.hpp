// What other modules use of vorn_datastore.sql_data_store.sql_data_store in C++.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"

namespace vorn::datastore::sql_data_store {

// BaseSQLDataStore, filled by its module's body.
inline pyrt::ClassRef base_sql_data_store_ref;

inline pybind11::handle base_sql_data_store_class() {
  if (!base_sql_data_store_ref.get()) pyrt::import("vorn_datastore.sql_data_store.sql_data_store");
  return base_sql_data_store_ref.get();
}

}  // namespace vorn::datastore::sql_data_store
