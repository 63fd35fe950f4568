#include "core/crypto/aes_gcm.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/crypto/base64.hpp"

namespace vorn::core::crypto {

namespace {

[[noreturn]] void fail(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  throw CryptoError{text};
}

// The cipher, fetched once (an implicit fetch per call costs a lookup under a lock).
const EVP_CIPHER* cipher() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!c) fail("AES-256-GCM is not available");
  return c;
}

// One cipher context per thread. The cipher is set once; each call only
// re-keys it (setting the cipher again would free and allocate the
// provider's context every time).
struct ThreadContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = false;
  std::size_t nonce_size = kNonceLength;
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* start(bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce, std::size_t nonce_size) {
  thread_local ThreadContext t;
  if (!t.ctx) fail("cannot allocate a cipher context");
  if (!t.ready) {
    if (EVP_CipherInit_ex(t.ctx, cipher(), nullptr, nullptr, nullptr, 1) != 1) fail("cipher init");
    t.ready = true;
    t.nonce_size = kNonceLength;
  }
  if (nonce_size != t.nonce_size) {
    if (EVP_CIPHER_CTX_ctrl(t.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1)
      fail("nonce length");
    t.nonce_size = nonce_size;
  }
  if (EVP_CipherInit_ex(t.ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) != 1) fail("key and nonce");
  return t.ctx;
}

// EVP updates take int lengths: feed long inputs in pieces.
void update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  do {
    const std::size_t piece = size < kPiece ? size : kPiece;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1) fail("cipher update");
    in += piece;
    size -= piece;
    if (out) out += written;
  } while (size > 0);
}

}  // namespace

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

void random_bytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = size < 256 ? size : 256;  // getentropy's limit
    if (getentropy(out, piece) != 0) throw CryptoError{std::string("random source: ") + std::strerror(errno)};
    out += piece;
    size -= piece;
  }
}

namespace {

// Nonces come from the operating system's random source 21 at a time per
// thread (one getentropy call of 252 bytes costs about as much as one of 12).
// A forked child starts with a copy of its parent's pools and must never
// hand out a nonce the parent will: fork bumps a generation that empties
// every pool.
std::atomic<unsigned> fork_generation{0};
void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct NoncePool {
  static constexpr std::size_t kBytes = 21 * kNonceLength;
  std::array<std::uint8_t, kBytes> bytes{};
  std::size_t next = kBytes;
  unsigned generation = 0;
  ~NoncePool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

void fresh_nonce(std::uint8_t* out) {
  static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (registered != 0) {  // without the hook a pool could outlive a fork: draw each nonce alone
    random_bytes(out, kNonceLength);
    return;
  }
  thread_local NoncePool pool;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.next == NoncePool::kBytes || pool.generation != generation) {
    random_bytes(pool.bytes.data(), NoncePool::kBytes);
    pool.next = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes.data() + pool.next, kNonceLength);
  OPENSSL_cleanse(pool.bytes.data() + pool.next, kNonceLength);  // each nonce is handed out once
  pool.next += kNonceLength;
}

AesGcm::AesGcm(const std::uint8_t* key) { std::memcpy(key_.data(), key, kKeyLength); }

AesGcm::~AesGcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

void AesGcm::seal(const std::uint8_t* nonce, std::size_t nonce_size, const std::uint8_t* data, std::size_t size,
                  const std::uint8_t* aad, std::size_t aad_size, std::uint8_t* out) const {
  EVP_CIPHER_CTX* ctx = start(true, key_.data(), nonce, nonce_size);
  if (aad_size > 0) update(ctx, aad, aad_size, nullptr);
  if (size > 0) update(ctx, data, size, out);
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, out + size, &written) != 1) fail("cipher final");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), out + size) != 1) fail("tag");
}

bool AesGcm::open(const std::uint8_t* nonce, std::size_t nonce_size, const std::uint8_t* sealed,
                  std::size_t sealed_size, const std::uint8_t* aad, std::size_t aad_size, std::uint8_t* out) const {
  if (sealed_size < kTagLength) return false;
  const std::size_t size = sealed_size - kTagLength;
  EVP_CIPHER_CTX* ctx = start(false, key_.data(), nonce, nonce_size);
  if (aad_size > 0) update(ctx, aad, aad_size, nullptr);
  if (size > 0) update(ctx, sealed, size, out);
  std::uint8_t tag[kTagLength];
  std::memcpy(tag, sealed + size, kTagLength);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) != 1) fail("tag");
  int written = 0;
  const bool ok = EVP_CipherFinal_ex(ctx, out + size, &written) == 1;
  if (!ok) {
    ERR_clear_error();
    if (size > 0) OPENSSL_cleanse(out, size);  // never hand out unauthenticated text
  }
  return ok;
}

GcmStream::GcmStream(const AesGcm& cipher, bool encrypt, const std::uint8_t* nonce, std::size_t nonce_size)
    : ctx_(start(encrypt, cipher.key_.data(), nonce, nonce_size)) {}

void GcmStream::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  if (size > 0) crypto::update(static_cast<EVP_CIPHER_CTX*>(ctx_), in, size, out);
}

void GcmStream::seal_end(std::uint8_t* tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, tag, &written) != 1) fail("cipher final");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag) != 1) fail("tag");
}

bool GcmStream::open_end(const std::uint8_t* tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::uint8_t copy[kTagLength];
  std::memcpy(copy, tag, kTagLength);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), copy) != 1) fail("tag");
  int written = 0;
  std::uint8_t none[16];
  const bool ok = EVP_CipherFinal_ex(ctx, none, &written) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

namespace {

// The sealed bytes pass through a small per-thread staging buffer and are
// encoded while they are still in cache: nothing of the value's size is
// allocated.
std::uint8_t* staging_buffer(std::size_t size) {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  return buffer.get();
}

std::uint8_t* with_fresh_nonce(std::uint8_t* stage) {
  fresh_nonce(stage);
  return stage;
}

}  // namespace

StoredSealer::StoredSealer(const AesGcm& cipher, char* out)
    : stage_(with_fresh_nonce(staging_buffer(kStage))),
      fill_(kNonceLength),
      out_(out),
      stream_(cipher, true, stage_, kNonceLength) {}

void StoredSealer::add(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = size < kStage - fill_ ? size : kStage - fill_;
    stream_.update(data, piece, stage_ + fill_);
    data += piece;
    size -= piece;
    fill_ += piece;
    if (fill_ == kStage) {
      base64::encode(stage_, kStage, out_);
      out_ += base64::encoded_length(kStage);
      fill_ = 0;
    }
  }
}

void StoredSealer::finish() {
  if (fill_ + kTagLength > kStage) {  // make room for the tag
    const std::size_t whole = fill_ / 3 * 3;
    base64::encode(stage_, whole, out_);
    out_ += base64::encoded_length(whole);
    std::memmove(stage_, stage_ + whole, fill_ - whole);
    fill_ -= whole;
  }
  stream_.seal_end(stage_ + fill_);
  base64::encode(stage_, fill_ + kTagLength, out_);
}

void AesGcm::encrypt_to_base64(const std::uint8_t* plaintext, std::size_t size, char* out) const {
  StoredSealer sealer(*this, out);
  sealer.add(plaintext, size);
  sealer.finish();
}

std::string AesGcm::encrypt_to_base64(std::string_view plaintext) const {
  std::string out(stored_length(plaintext.size()), '\0');
  encrypt_to_base64(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(), out.data());
  return out;
}

bool AesGcm::open_stored(const std::uint8_t* decoded, std::size_t decoded_size, std::uint8_t* out) const {
  if (decoded_size < kNonceLength + kTagLength) return false;
  return open(decoded, kNonceLength, decoded + kNonceLength, decoded_size - kNonceLength, nullptr, 0, out);
}

}  // namespace vorn::core::crypto
