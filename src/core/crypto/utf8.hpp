// UTF-8 to and from the fixed-width forms a Python str keeps its characters
// in (one, two or four bytes per character), for the encryptor: texts are
// transcoded straight into and out of its buffers, in one pass each way
// where the length is known and ASCII runs 32 bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::crypto::utf8 {

inline constexpr std::size_t kInvalid = static_cast<std::size_t>(-1);

// True when every byte is below 0x80.
bool is_ascii(const std::uint8_t* s, std::size_t n);

// Encode `n` characters to UTF-8 into `out` (room for 2n, 3n and 4n bytes
// respectively); return the bytes written. The two- and four-byte forms
// return kInvalid at a surrogate (UTF-8 has no form for it).
std::size_t from_ucs1(const std::uint8_t* s, std::size_t n, std::uint8_t* out);
std::size_t from_ucs2(const std::uint16_t* s, std::size_t n, std::uint8_t* out);
std::size_t from_ucs4(const std::uint32_t* s, std::size_t n, std::uint8_t* out);

// Strict validation of UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF): the number of characters and the largest one.
struct Scan {
  bool valid = true;
  std::size_t characters = 0;
  std::uint32_t max = 0;
};
Scan scan(const std::uint8_t* s, std::size_t n);

// One pass for text without characters above U+FFFF: validates `n` bytes
// of UTF-8 and decodes them into `out` (room for n characters); returns the
// number of characters and sets `bits` to the OR of all of them (its highest
// bit tells the width a str needs). kInvalid for invalid UTF-8, kWide when a
// character above U+FFFF is met (then use scan and to_ucs4).
inline constexpr std::size_t kWide = static_cast<std::size_t>(-2);
std::size_t decode_ucs2(const std::uint8_t* s, std::size_t n, std::uint16_t* out, std::uint32_t& bits);
// Narrows characters below U+0100.
void narrow(const std::uint16_t* s, std::size_t n, std::uint8_t* out);

// Decodes valid UTF-8 (checked by scan) into four-byte characters.
void to_ucs4(const std::uint8_t* s, std::size_t n, std::uint32_t* out);

}  // namespace vorn::core::crypto::utf8
