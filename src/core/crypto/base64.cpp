#include "core/crypto/base64.hpp"

#include "core/simd/kernel_switch.hpp"

#include <array>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_BASE64_X86 1
#endif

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

// ---- portable code ------------------------------------------------------------

void encode_tail(const std::uint8_t* data, std::size_t size, char* out) {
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

// Decodes text[i..] into `out`; `result` holds what the caller already did
// (data characters seen) and `start` is the beginning of the output.
Decoded decode_rest(std::string_view text, std::size_t i, std::uint8_t* out, std::uint8_t* start,
                    std::size_t characters) {
  Decoded result;
  result.characters = characters;
  std::size_t quad = 0;  // position of the next data character in its group
  std::size_t pads = 0;
  std::uint32_t acc = 0;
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

// ---- AVX2 kernels (chosen at run time) -----------------------------------------
// 24 bytes to 32 characters and back per step, in the two 128-bit lanes.

#ifdef VORN_BASE64_X86
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* data, std::size_t size, char* out) {
  // Per lane, bytes b0 b1 b2 of each group become one 32-bit word b1 b0 b2 b1.
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from 6-bit values to the alphabet, by range (see below).
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  // Each step reads 28 bytes (two 16-byte loads at 0 and 12) and uses 24.
  for (; i + 28 <= size; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuffle);
    // Split each word into four 6-bit values, one per byte.
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    in = _mm256_or_si256(t1, t3);
    // Ranges: 0..25 'A'.., 26..51 'a'.., 52..61 '0'.., 62 '+', 63 '/'.
    __m256i index = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// Decodes whole steps of 32 alphabet characters; stops before the first step
// holding any other character. Writes 32 bytes per 24 decoded: the caller
// leaves room. Returns the characters consumed.
__attribute__((target("avx2"))) std::size_t decode_avx2(const char* text, std::size_t n, std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    // A character is in the alphabet when its nibble classes do not overlap.
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    str = _mm256_add_epi8(str, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
    // Four 6-bit values to three bytes, then the 12 bytes of each lane together.
    const __m256i merged = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_shuffle_epi8(bytes, pack);
    bytes = _mm256_permutevar8x32_epi32(bytes, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return i;
}

#endif

core::simd::KernelSwitch kernels;

bool use_avx2() { return kernels.vector(); }

}  // namespace

void encode(const std::uint8_t* data, std::size_t size, char* out) {
  std::size_t done = 0;
#ifdef VORN_BASE64_X86
  if (use_avx2()) done = encode_avx2(data, size, out);
#endif
  encode_tail(data + done, size - done, out + done / 3 * 4);
}

std::string encode(std::string_view data) {
  std::string out(encoded_length(data.size()), '\0');
  encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

Decoded decode(std::string_view text, std::uint8_t* out) {
  std::size_t done = 0;
#ifdef VORN_BASE64_X86
  // Room for the 8 bytes each step writes past its 24: at least 48 more
  // characters (36 bytes of room) after every step.
  if (use_avx2() && text.size() >= 80) done = decode_avx2(text.data(), text.size() - 48, out);
#endif
  return decode_rest(text, done, out + done / 4 * 3, out, done);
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

const char* kernel_name() { return kernels.name(); }

void force_portable_kernel(bool on) { kernels.force_portable(on); }

}  // namespace vorn::core::crypto::base64
