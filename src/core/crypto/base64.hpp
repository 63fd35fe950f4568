// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) with the
// lenient decoding of Python's base64.b64decode: characters outside the
// alphabet are skipped, a complete padded group ends the data, and a last
// group that is not complete is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::core::crypto::base64 {

// Length of the encoding of `n` bytes.
constexpr std::size_t encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }
// Upper bound of the decoded length of `n` characters.
constexpr std::size_t max_decoded_length(std::size_t n) { return n / 4 * 3 + 3; }

// Writes encoded_length(size) characters to `out`.
void encode(const std::uint8_t* data, std::size_t size, char* out);
std::string encode(std::string_view data);

enum class Failure : unsigned char {
  kNone,
  kIncorrectPadding,   // a last group of 2 or 3 characters without its padding
  kOneExtraCharacter,  // a last group of a single character
};

struct Decoded {
  std::size_t size = 0;       // bytes written
  Failure failure = Failure::kNone;
  std::size_t characters = 0; // data characters seen (for kOneExtraCharacter)
  bool ok() const { return failure == Failure::kNone; }
};

// Decodes ASCII text into `out`, which holds max_decoded_length(text.size())
// bytes. Bytes above 0x7F are skipped like other characters outside the
// alphabet; callers refuse non-ASCII text before.
Decoded decode(std::string_view text, std::uint8_t* out);

// The message Python's decoder gives for a failure.
std::string message(const Decoded& decoded);

// Both directions run an AVX2 kernel when the processor has one (chosen at
// run time), else portable code; results are the same.
// "avx2" or "portable": the kernel in use.
const char* kernel_name();
// Forces the portable code (tests compare both).
void force_portable_kernel(bool on);

}  // namespace vorn::core::crypto::base64
