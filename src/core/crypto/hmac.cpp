/*
 * Computes HMAC-SHA-256 through OpenSSL's EVP_MAC interface and compares byte strings without an
 * early exit. Both hexadecimal forms go through hmac_sha256, which borrows the calling thread's
 * context and re-keys it before feeding the message, so no MAC state carries over between calls.
 * OpenSSL failures end in fail, which throws CryptoError.
 */
#include "core/crypto/hmac.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/crypto/aes_gcm.hpp"

namespace vorn::core::crypto {

namespace {

[[noreturn]] void fail(const char* what) {
  char text[256] = {0};
  // Takes the oldest queued error for the text; the rest are then dropped so a later failure on
  // this thread does not report them.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw CryptoError{std::string(what) + ": " + text};
}

// A zero-length buffer may have no address; OpenSSL wants a pointer anyway.
const unsigned char* bytes_of(std::string_view s) {
  static const unsigned char empty = 0;
  // Matters most for an empty key: EVP_MAC_init reads a null key as "keep the one set before".
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetching the algorithm is a property lookup: do it once per process, and
// keep one context per thread, re-keyed by every call.
EVP_MAC_CTX* thread_context() {
  // A failed fetch stays null for the whole process, so every later call throws as well.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx;
  if (!ctx) {
    if (mac == nullptr) fail("HMAC is not available");
    ctx.reset(EVP_MAC_CTX_new(mac));
    if (!ctx) fail("HMAC context allocation failed");
  }
  return ctx.get();
}

}  // namespace

std::array<std::uint8_t, kHmacSha256Length> hmac_sha256(std::string_view key,
                                                        std::initializer_list<std::string_view> message_parts) {
  EVP_MAC_CTX* ctx = thread_context();
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // Init also discards a message left half-fed by an earlier call that threw.
  if (EVP_MAC_init(ctx, bytes_of(key), key.size(), params) != 1) fail("HMAC-SHA-256 failed");
  for (std::string_view part : message_parts)
    if (!part.empty() && EVP_MAC_update(ctx, bytes_of(part), part.size()) != 1) fail("HMAC-SHA-256 failed");
  std::array<std::uint8_t, kHmacSha256Length> digest{};
  std::size_t length = 0;
  if (EVP_MAC_final(ctx, digest.data(), &length, digest.size()) != 1 || length != kHmacSha256Length)
    fail("HMAC-SHA-256 failed");
  return digest;
}

void to_hex(const std::array<std::uint8_t, kHmacSha256Length>& digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: 0xAF gives 'a', then 'f'. No terminating zero is written.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
}

void hmac_sha256_hex(std::string_view key, std::string_view message, char* out) {
  to_hex(hmac_sha256(key, message), out);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  std::string out(kHmacSha256HexLength, '\0');
  hmac_sha256_hex(key, message, out.data());
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths: still walk `b` so the time tells nothing of its content.
  const std::string_view left = a.size() == b.size() ? a : b;
  const bool same = CRYPTO_memcmp(bytes_of(left), bytes_of(b), b.size()) == 0;
  // With unequal lengths `b` was compared with itself and `same` is true, so the size test must
  // stay.
  return same && a.size() == b.size();
}

}  // namespace vorn::core::crypto
