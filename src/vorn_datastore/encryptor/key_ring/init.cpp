// vorn_datastore.encryptor.key_ring: key rings.
#include "pyrt/module.hpp"

// Makes InMemoryKeyRing importable from the key_ring package, taken from its in_memory_key_ring
// module.
PYRT_MODULE("vorn_datastore.encryptor.key_ring", "Key rings: encryptors under key identifiers.") {
  pyrt::export_from(m, {{"vorn_datastore.encryptor.key_ring.in_memory_key_ring", "InMemoryKeyRing"}});
}
