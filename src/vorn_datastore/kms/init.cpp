// vorn_datastore.kms: key-management services.
#include "pyrt/module.hpp"

// Re-exports the abstract service and its OpenBao implementation, so callers can import both from
// the package itself.
PYRT_MODULE("vorn_datastore.kms", "Key-management services for envelope encryption.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.kms.kms", "BaseKeyManagementService"},
                           {"vorn_datastore.kms.openbao_kms", "OpenBaoKeyManagementService"},
                       });
}
