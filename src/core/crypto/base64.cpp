#include "core/crypto/base64.hpp"

#include <array>

namespace vorn::core::crypto::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kSkip = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

void encode(const std::uint8_t* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

std::string encode(std::string_view data) {
  std::string out(encoded_length(data.size()), '\0');
  encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

Decoded decode(std::string_view text, std::uint8_t* out) {
  Decoded result;
  std::uint8_t* const start = out;
  std::size_t quad = 0;  // position of the next data character in its group
  std::size_t pads = 0;
  std::uint32_t acc = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Fast path: whole groups of four alphabet characters.
  while (quad == 0 && i + 4 <= n) {
    const std::uint8_t a = kTable[static_cast<unsigned char>(text[i])], b = kTable[static_cast<unsigned char>(text[i + 1])],
                       c = kTable[static_cast<unsigned char>(text[i + 2])], d = kTable[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) & 0xC0) break;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *out++ = static_cast<std::uint8_t>(v >> 16);
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v);
    result.characters += 4;
    i += 4;
  }
  for (; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '=') {
      // A pad completing a group of 2 or 3 data characters ends the data;
      // whatever follows is ignored.
      if (quad >= 2 && quad + ++pads >= 4) {
        // the bytes of the short group
        if (quad == 2) {
          *out++ = static_cast<std::uint8_t>(acc >> 4);
        } else {
          *out++ = static_cast<std::uint8_t>(acc >> 10);
          *out++ = static_cast<std::uint8_t>(acc >> 2);
        }
        result.size = static_cast<std::size_t>(out - start);
        return result;
      }
      continue;
    }
    const std::uint8_t v = kTable[ch];
    if (v == kSkip) continue;
    pads = 0;
    ++result.characters;
    acc = (acc << 6) | v;
    if (++quad == 4) {
      *out++ = static_cast<std::uint8_t>(acc >> 16);
      *out++ = static_cast<std::uint8_t>(acc >> 8);
      *out++ = static_cast<std::uint8_t>(acc);
      quad = 0;
      acc = 0;
    }
  }
  if (quad != 0) {
    result.failure = quad == 1 ? Failure::kOneExtraCharacter : Failure::kIncorrectPadding;
    return result;
  }
  result.size = static_cast<std::size_t>(out - start);
  return result;
}

std::string message(const Decoded& decoded) {
  switch (decoded.failure) {
    case Failure::kIncorrectPadding:
      return "Incorrect padding";
    case Failure::kOneExtraCharacter:
      return "Invalid base64-encoded string: number of data characters (" + std::to_string(decoded.characters) +
             ") cannot be 1 more than a multiple of 4";
    case Failure::kNone:
      break;
  }
  return {};
}

}  // namespace vorn::core::crypto::base64
