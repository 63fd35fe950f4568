// vorn_datastore.data_store: the package of the capability-based data stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store", "Data store implementations organized by storage type.") {
  constexpr const char* constants = "vorn_datastore.data_store.constants";
  constexpr const char* exceptions = "vorn_datastore.data_store.exceptions";
  // The export list, in order.
  pyrt::export_from(m, {
                           {constants, "DataStoreType"},
                           {exceptions, "NotRegisteredException"},
                           {exceptions, "NotSupportedException"},
                       });
}
