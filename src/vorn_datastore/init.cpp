#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore", "Manages the data store of relevant information.") {
  constexpr const char* config = "vorn_datastore.data_store.config";
  // The export list, in order.
  pyrt::export_from(m, {
                           {config, "DataStoreConfig"},
                           {"vorn_datastore.data_store", "DataStoreType"},
                           {config, "EMInvokerConfig"},
                           {config, "EncryptionConfig"},
                           {config, "FulltextConfig"},
                           {config, "HybridConfig"},
                           {config, "VectorConfig"},
                           {"vorn_datastore.data_store", "build_data_store"},
                       });
}
