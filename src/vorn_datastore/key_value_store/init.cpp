// vorn_datastore.key_value_store: versioned secret stores.
#include "pyrt/module.hpp"

// Offers the store contract and its OpenBao implementation directly from the package, so callers
// need not name the modules that define them.
PYRT_MODULE("vorn_datastore.key_value_store", "Versioned key-value secret stores.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.key_value_store.key_value_store", "BaseKeyValueStore"},
                           {"vorn_datastore.key_value_store.openbao_key_value_store", "OpenBaoKeyValueStore"},
                       });
}
