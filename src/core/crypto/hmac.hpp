// HMAC-SHA-256 (RFC 2104) through OpenSSL, its lower-case hexadecimal form,
// and a comparison of two byte strings whose time does not depend on where
// they first differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::core::crypto {

inline constexpr std::size_t kHmacSha256Length = 32;
inline constexpr std::size_t kHmacSha256HexLength = 2 * kHmacSha256Length;

// Throws CryptoError (aes_gcm.hpp) when OpenSSL fails. The message may be
// given in consecutive parts, which are MACed as their concatenation.
std::array<std::uint8_t, kHmacSha256Length> hmac_sha256(std::string_view key,
                                                        std::initializer_list<std::string_view> message_parts);
inline std::array<std::uint8_t, kHmacSha256Length> hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(key, {message});
}
void to_hex(const std::array<std::uint8_t, kHmacSha256Length>& digest, char* out);

// Writes kHmacSha256HexLength lower-case hexadecimal characters to `out`.
void hmac_sha256_hex(std::string_view key, std::string_view message, char* out);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// True when `a` and `b` are equal. For equal lengths the time depends only on
// the length; for different lengths the result is false after a pass over `b`.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorn::core::crypto
