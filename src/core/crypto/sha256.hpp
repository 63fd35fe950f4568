// SHA-256 through OpenSSL, fed in pieces, with its lower-case hexadecimal form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorn::core::crypto {

// Throws CryptoError (aes_gcm.hpp) when OpenSSL fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64-character lower-case hexadecimal digest; the object is spent after it.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

}  // namespace vorn::core::crypto
