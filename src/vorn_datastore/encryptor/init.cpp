// vorn_datastore.encryptor: encryptors of stored values.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.encryptor", "Encryptors of stored values: AES-256-GCM and key rotation.") {
  // The AES-GCM encryptor first, then the key-rotating one (with the key ring).
  pyrt::export_from(m, {
                           {"vorn_datastore.encryptor.aes_gcm_encryptor", "AESGCMEncryptor"},
                           {"vorn_datastore.encryptor.key_rotating_encryptor", "KeyRotatingEncryptor"},
                       });
}
