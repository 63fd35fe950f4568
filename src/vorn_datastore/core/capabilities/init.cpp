// vorn_datastore.core.capabilities: the capability bases under one import path.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.core.capabilities", "Capability bases of the data stores.") {
  constexpr const char* schema = "vorn_datastore.core.filters.schema";
  pyrt::export_from(m, {
                           {"vorn_datastore.core.capabilities.data_store_capability", "DataStoreCapability"},
                           {schema, "QueryFeatureSupport"},
                           {schema, "QueryOptionFeature"},
                       });
}
