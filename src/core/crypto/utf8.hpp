// UTF-8 to and from the fixed-width forms a Python str keeps its characters
// in (one, two or four bytes per character), for the encryptor: texts are
// transcoded straight into and out of its buffers, one pass each way.
// Characters of every width run 8 to 32 at a time through AVX2 kernels when
// the processor has them (chosen at run time): encoding, UTF-8 length and
// the strictly validating decode, for one-, two- and four-byte strs. Blocks
// holding what the kernels do not take (a surrogate, an invalid byte), and
// every processor without AVX2, take the portable code. Results are the same
// either way.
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

// Length of the UTF-8 form of `n` characters (surrogates counted as three
// bytes: from_ucs2 and from_ucs4 refuse them).
std::size_t length_of_ucs1(const std::uint8_t* s, std::size_t n);
std::size_t length_of_ucs2(const std::uint16_t* s, std::size_t n);
std::size_t length_of_ucs4(const std::uint32_t* s, std::size_t n);

// What a text of UTF-8 will need, read without validating it: the number of
// characters it holds if it is valid (bytes that do not continue a
// sequence) and the width of a str for it: 1 (ASCII), 1 (up to U+00FF,
// `latin1` set), 2 or 4 bytes per character.
struct Shape {
  std::size_t characters = 0;
  unsigned width = 1;
  bool latin1 = false;  // width 1 with characters above U+007F
};
Shape shape(const std::uint8_t* s, std::size_t n);

// Validate (strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF) and decode `n` bytes of UTF-8 into exactly `characters`
// characters of the width shape() gave; false when the text is not valid
// or does not fit that (then nothing is promised about `out`).
bool decode_ucs1(const std::uint8_t* s, std::size_t n, std::uint8_t* out, std::size_t characters);
bool decode_ucs2(const std::uint8_t* s, std::size_t n, std::uint16_t* out, std::size_t characters);
bool decode_ucs4(const std::uint8_t* s, std::size_t n, std::uint32_t* out, std::size_t characters);

// "avx2" or "portable": the kernel in use.
const char* kernel_name();
// Forces the portable code (tests compare both).
void force_portable_kernel(bool on);

}  // namespace vorn::core::crypto::utf8
