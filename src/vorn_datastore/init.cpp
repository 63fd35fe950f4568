#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore", "Manages the data store of relevant information.") {
  constexpr const char* config = "vorn_datastore.data_store.config";
  // The export list, in order. Each name is bound on its first read: the
  // records are pydantic models and the factory loads every store module,
  // which a bare `import vorn_datastore` does not need.
  pyrt::export_lazily(m, {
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
