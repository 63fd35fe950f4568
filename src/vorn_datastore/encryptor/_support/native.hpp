// Conversions shared by the encryptor modules: texts to and from the native
// AES-GCM, base64 and JSON code of src/core/crypto, raising the errors Python's
// own codecs raise (binascii.Error, UnicodeDecodeError, ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/crypto/aes_gcm.hpp"

namespace pyrt {
class ClassBuilder;
}

namespace vorn::datastore::crypto {

namespace py = pybind11;

// The `encrypt(plaintext)` and `decrypt(ciphertext)` methods of an encryptor
// (texts in, texts out), with the encryptor's bodies and docstrings.
using TextMethod = py::object (*)(py::object self, py::object text);
pyrt::ClassBuilder& add_encrypt_decrypt(pyrt::ClassBuilder& cls, TextMethod encrypt, const char* encrypt_doc,
                                        TextMethod decrypt, const char* decrypt_doc);


// The native primitive behind AESGCMEncryptor.aesgcm.
class NativeAesGcm {
 public:
  explicit NativeAesGcm(py::handle key);  // bytes-like of kKeyLength bytes
  const core::crypto::AesGcm& cipher() const { return cipher_; }

 private:
  core::crypto::AesGcm cipher_;
};

// The UTF-8 form of a str (strict: lone surrogates raise UnicodeEncodeError).
std::string_view utf8_strict(py::handle text);
// The UTF-8 form of a str with surrogates passed through (for JSON writing).
py::bytes utf8_surrogatepass(py::handle text);

// A new str of the ASCII `text`.
py::str ascii_str(std::string_view text);
// A new str holding the base64 form of `data`.
py::str base64_str(std::string_view data);
// base64.b64decode(text): str (ASCII only) or bytes-like; lenient.
std::vector<std::uint8_t> base64_decode(py::handle text);

// The AES-GCM stored form of `plaintext` (a str) under `cipher`.
py::str encrypt_text(const core::crypto::AesGcm& cipher, py::handle plaintext);
// The str sealed in the stored form `ciphertext`; InvalidTag when it does not open.
py::str decrypt_text(const core::crypto::AesGcm& cipher, py::handle ciphertext);

// Checks the length of a data key as AESGCMEncryptor does (ValueError
// "Key must be exactly 32 bytes, got N bytes").
void check_key_length(py::handle key);

// base64 of the JSON text {"<n1>": v1, "<n2>": v2}, as
// base64.b64encode(json.dumps({...}).encode()) gives it. Texts are written
// natively; other values go through json.dumps.
py::str encode_json_pair(const char* name1, py::handle value1, const char* name2, py::handle value2);
// json.loads of the base64 text's UTF-8 form (errors of the three decoders).
py::object decode_json_text(py::handle ciphertext);

// Raises InvalidTag (the authentication failure of the primitive).
[[noreturn]] void raise_invalid_tag();

}  // namespace vorn::datastore::crypto
