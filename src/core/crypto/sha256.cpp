#include "core/crypto/sha256.hpp"

#include <array>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "core/crypto/aes_gcm.hpp"

namespace vorn::core::crypto {

namespace {

[[noreturn]] void fail(const char* what) {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw CryptoError{std::string(what) + ": " + text};
}

// The digest's implementation, fetched once: OpenSSL 3 looks the legacy
// handle's implementation up again at every init (its providers' tables,
// under their locks), which for a short text (a cache key) is a sixth of
// the key's making.
const EVP_MD* sha256_md() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process
  if (fetched) return fetched;
#endif
  return EVP_sha256();
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr) != 1) fail("SHA-256 init");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) fail("SHA-256 update");
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) fail("SHA-256 final");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace vorn::core::crypto
