// What other modules use of vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter in C++.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"

namespace vorn::datastore::sql_data_store {

// SQLAlchemyAdapter, filled by its module's body.
inline pyrt::ClassRef sqlalchemy_adapter_ref;

inline pybind11::handle sqlalchemy_adapter_class() {
  if (!sqlalchemy_adapter_ref.get()) pyrt::import("vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter");
  return sqlalchemy_adapter_ref.get();
}

}  // namespace vorn::datastore::sql_data_store
