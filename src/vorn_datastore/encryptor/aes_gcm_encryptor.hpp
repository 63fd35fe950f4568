// What other modules use of vorn_datastore.encryptor.aes_gcm_encryptor in C++:
// its classes, and the native cipher behind an AES-GCM encryptor, for callers
// that seal or open many texts at once (on their own threads, without the GIL).
#pragma once

#include <pybind11/pybind11.h>

#include "core/crypto/aes_gcm.hpp"
#include "pyrt/exported.hpp"

namespace vorn::datastore::encryptor {

// AESGCMEncryptor
inline pyrt::Exported aes_gcm_encryptor_class{"vorn_datastore.encryptor.aes_gcm_encryptor"};
// InvalidTag
inline pyrt::Exported invalid_tag_class{"vorn_datastore.encryptor.aes_gcm_encryptor"};

// The cipher behind `encryptor` when its class keeps AESGCMEncryptor's own
// encrypt and decrypt (a subclass that replaces either gets nullptr, as does
// any other encryptor). `keep` receives the object that owns the cipher: the
// cipher lives as long as the caller holds it. TypeError for an encryptor
// that was never initialised.
const core::crypto::AesGcm* native_cipher(pybind11::handle encryptor, pybind11::object& keep);

// What AESGCMEncryptor.decrypt gives for `ciphertext`, under `cipher`.
pybind11::str decrypt_with(const core::crypto::AesGcm& cipher, pybind11::handle ciphertext);

}  // namespace vorn::datastore::encryptor
