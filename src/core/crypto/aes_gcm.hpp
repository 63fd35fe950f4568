// AES-256-GCM through OpenSSL, and the stored form of an encrypted text:
// base64 of nonce (12 bytes) | ciphertext | tag (16 bytes), no associated data.
//
// An AesGcm keeps only its key; each call works in a cipher context of the
// calling thread, so one object may seal and open from many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::core::crypto {

inline constexpr std::size_t kKeyLength = 32;    // AES-256
inline constexpr std::size_t kNonceLength = 12;  // 96-bit GCM nonce
inline constexpr std::size_t kTagLength = 16;
// Nonce lengths the primitive accepts.
inline constexpr std::size_t kMinNonceLength = 8;
inline constexpr std::size_t kMaxNonceLength = 128;

// Failure of OpenSSL itself (not of the data): reported with its error text.
// A std::runtime_error, so bindings let it through: it reaches Python as
// RuntimeError with that text.
struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Overwrites `size` bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

// Fills `out` from the operating system's secure random source.
void random_bytes(std::uint8_t* out, std::size_t size);

// Writes a fresh kNonceLength-byte nonce: bytes of the operating system's
// secure random source, drawn in blocks per thread, each handed out once;
// a forked child never hands out what its parent has drawn.
void fresh_nonce(std::uint8_t* out);

class AesGcm {
 public:
  // `key` must be kKeyLength bytes.
  explicit AesGcm(const std::uint8_t* key);
  ~AesGcm();  // wipes the key
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Writes size bytes of ciphertext and then the tag to `out`
  // (size + kTagLength bytes). Throws CryptoError.
  void seal(const std::uint8_t* nonce, std::size_t nonce_size, const std::uint8_t* data, std::size_t size,
            const std::uint8_t* aad, std::size_t aad_size, std::uint8_t* out) const;
  // Opens `sealed` (ciphertext then tag) into `out` (sealed_size - kTagLength
  // bytes). False when the data is too short, altered or sealed under another
  // key or nonce. Throws CryptoError.
  [[nodiscard]] bool open(const std::uint8_t* nonce, std::size_t nonce_size, const std::uint8_t* sealed,
                          std::size_t sealed_size, const std::uint8_t* aad, std::size_t aad_size,
                          std::uint8_t* out) const;

  // The stored form: a fresh nonce, the sealed text, base64.
  static constexpr std::size_t stored_length(std::size_t plaintext_size) {
    return (kNonceLength + plaintext_size + kTagLength + 2) / 3 * 4;
  }
  // Writes stored_length(size) characters to `out`.
  void encrypt_to_base64(const std::uint8_t* plaintext, std::size_t size, char* out) const;
  std::string encrypt_to_base64(std::string_view plaintext) const;
  // Opens the decoded stored form (nonce | ciphertext | tag) into `out`
  // (decoded_size - kNonceLength - kTagLength bytes when true).
  [[nodiscard]] bool open_stored(const std::uint8_t* decoded, std::size_t decoded_size, std::uint8_t* out) const;

 private:
  friend class GcmStream;
  std::array<std::uint8_t, kKeyLength> key_;
};

// One message sealed or opened in pieces, through the calling thread's
// cipher context: one stream at a time per thread, started, fed and ended
// on that thread.
class GcmStream {
 public:
  GcmStream(const AesGcm& cipher, bool encrypt, const std::uint8_t* nonce, std::size_t nonce_size);
  GcmStream(const GcmStream&) = delete;
  GcmStream& operator=(const GcmStream&) = delete;
  // The next `size` bytes of the message, written to `out` (same size).
  void update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
  // Sealing: ends the message and writes its kTagLength-byte tag.
  void seal_end(std::uint8_t* tag);
  // Opening: ends the message; false when `tag` does not authenticate it
  // (the caller must then discard everything written).
  [[nodiscard]] bool open_end(const std::uint8_t* tag);

 private:
  void* ctx_;
};

// The stored form of a text given in pieces: a fresh nonce, the text
// sealed piece by piece and the tag, base64-encoded into `out` (room for
// AesGcm::stored_length of the whole text) through a per-thread staging
// buffer; the same rules as GcmStream.
class StoredSealer {
 public:
  StoredSealer(const AesGcm& cipher, char* out);
  void add(const std::uint8_t* data, std::size_t size);
  void finish();

 private:
  static constexpr std::size_t kStage = 3 * 8192;  // whole base64 groups
  std::uint8_t* stage_;
  std::size_t fill_;
  char* out_;
  GcmStream stream_;
};

}  // namespace vorn::core::crypto
