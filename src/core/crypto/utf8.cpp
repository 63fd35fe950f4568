#include "core/crypto/utf8.hpp"

#include "core/simd/kernel_switch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_UTF8_X86 1
#endif

namespace vorn::core::crypto::utf8 {

namespace simd = core::simd;

namespace {

constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;

inline std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline bool surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Writes code point `c` (not a surrogate, at most U+10FFFF) as UTF-8.
inline std::uint8_t* put(std::uint32_t c, std::uint8_t* out) {
  if (c < 0x80) {
    *out++ = static_cast<std::uint8_t>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  }
  return out;
}

// Length of the valid sequence at s[0..n) starting with a byte >= 0x80 and
// its code point; 0 when it is not valid.
inline std::size_t sequence(const std::uint8_t* s, std::size_t n, std::uint32_t& c) {
  const std::uint8_t b0 = s[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !continuation(s[1])) return 0;
    c = (std::uint32_t{b0 & 0x1Fu} << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !continuation(s[1]) || !continuation(s[2])) return 0;
    c = (std::uint32_t{b0 & 0x0Fu} << 12) | (std::uint32_t{s[1] & 0x3Fu} << 6) | (s[2] & 0x3Fu);
    if (c < 0x800 || surrogate(c)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3])) return 0;
    c = (std::uint32_t{b0 & 0x07u} << 18) | (std::uint32_t{s[1] & 0x3Fu} << 12) | (std::uint32_t{s[2] & 0x3Fu} << 6) |
        (s[3] & 0x3Fu);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// ---- portable code ------------------------------------------------------------

std::size_t encode_ucs1(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      if (i + 8 <= n) {
        const std::uint64_t v = load64(s + i);
        if ((v & kHigh8) == 0) {
          std::memcpy(out, &v, 8);
          out += 8;
          i += 8;
          continue;
        }
      }
      *out++ = c;
    } else {
      *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    ++i;
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t encode_ucs2(const std::uint16_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t c = s[i];
    if (c < 0x80) {
      if (i + 4 <= n && (load64(s + i) & 0xFF80FF80FF80FF80ULL) == 0) {
        for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(s[i + k]);
        out += 4;
        i += 4;
        continue;
      }
      *out++ = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      if (surrogate(c)) return kInvalid;
      *out++ = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    ++i;
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t encode_ucs4(const std::uint32_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = s[i];
    if (surrogate(c) || c > 0x10FFFF) return kInvalid;
    out = put(c, out);
  }
  return static_cast<std::size_t>(out - start);
}

// Decodes characters from s[i..n) into out[o..characters) until `stop`
// bytes are read (or the end); false for invalid text or too many
// characters. Leaves i and o after the last whole character.
template <typename Char>
bool decode_some(const std::uint8_t* s, std::size_t n, std::size_t& i, std::size_t stop, Char* out,
                 std::size_t& o, std::size_t characters) {
  constexpr std::uint32_t kMax = sizeof(Char) == 1 ? 0xFF : sizeof(Char) == 2 ? 0xFFFF : 0x10FFFF;
  if (stop > n) stop = n;
  while (i < stop) {
    if (o == characters) return false;
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      if (i + 8 <= n && o + 8 <= characters && (load64(s + i) & kHigh8) == 0) {
        for (int k = 0; k < 8; ++k) out[o + k] = s[i + k];
        o += 8;
        i += 8;
      } else {
        out[o++] = b0;
        ++i;
      }
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t len = sequence(s + i, n - i, c);
    if (len == 0 || c > kMax) return false;
    out[o++] = static_cast<Char>(c);
    i += len;
  }
  return true;
}

Shape shape_of(std::size_t n, std::size_t continuing, std::uint8_t max) {
  Shape r;
  r.characters = n - continuing;
  r.width = max >= 0xF0 ? 4 : max >= 0xC4 ? 2 : 1;
  r.latin1 = r.width == 1 && max >= 0x80;
  return r;
}

// Continuation bytes of s[i..n) added to `continuing`; the largest byte.
std::uint8_t count_rest(const std::uint8_t* s, std::size_t i, std::size_t n, std::size_t& continuing) {
  std::uint8_t max = 0;
  for (; i < n; ++i) {
    continuing += continuation(s[i]);
    max = s[i] > max ? s[i] : max;
  }
  return max;
}

Shape shape_portable(const std::uint8_t* s, std::size_t n) {
  std::size_t continuing = 0;
  const std::uint8_t max = count_rest(s, 0, n, continuing);
  return shape_of(n, continuing, max);
}

#ifdef VORN_UTF8_X86

// ---- AVX2 kernels -------------------------------------------------------------

// Shuffles that pack UTF-8 laid out in fixed lanes into consecutive
// bytes, and the bytes each packs, by an index of the lanes' lengths.
struct PackTable {
  std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};

// For eight characters below U+0800, each widened to a pair of bytes (lead,
// trail; an ASCII character's trail is dropped): bit k of the index is set
// when character k is ASCII.
constexpr PackTable make_pair_pack() {
  PackTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned k = 0; k < 8; ++k) {
      t.shuffle[m][o++] = static_cast<std::uint8_t>(2 * k);
      if (!(m & (1u << k))) t.shuffle[m][o++] = static_cast<std::uint8_t>(2 * k + 1);
    }
    t.length[m] = static_cast<std::uint8_t>(o);
    for (; o < 16; ++o) t.shuffle[m][o] = 0x80;
  }
  return t;
}
alignas(64) constexpr PackTable kPairPack = make_pair_pack();

// Shuffles that keep the lanes whose bit is set, in order, for eight lanes
// of two bytes (`wide`) or of one byte (`narrow`, first eight entries used).
struct Keep {
  std::array<std::array<std::uint8_t, 16>, 256> wide{};
  std::array<std::array<std::uint8_t, 16>, 256> narrow{};
};
constexpr Keep make_keep() {
  Keep t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned k = 0; k < 8; ++k)
      if (m & (1u << k)) {
        t.narrow[m][o] = static_cast<std::uint8_t>(k);
        t.wide[m][2 * o] = static_cast<std::uint8_t>(2 * k);
        t.wide[m][2 * o + 1] = static_cast<std::uint8_t>(2 * k + 1);
        ++o;
      }
    for (unsigned r = o; r < 16; ++r) t.narrow[m][r] = 0x80;
    for (unsigned r = 2 * o; r < 16; ++r) t.wide[m][r] = 0x80;
  }
  return t;
}
alignas(64) constexpr Keep kKeep = make_keep();

// UTF-8 of eight characters below U+0800 in 16-bit lanes; returns the bytes written (at most 16 stored).
__attribute__((target("avx2"))) inline std::size_t pack_pairs(__m128i c, std::uint8_t* out) {
  const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                        _mm_setzero_si128());
  const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, _mm_setzero_si128()))) & 0xFF;
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0xC0));
  const __m128i trail = _mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
  const __m128i pair = _mm_blendv_epi8(_mm_or_si128(lead, _mm_slli_epi16(trail, 8)), c, ascii);
  const __m128i packed =
      _mm_shuffle_epi8(pair, _mm_load_si128(reinterpret_cast<const __m128i*>(kPairPack.shuffle[m].data())));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  return kPairPack.length[m];
}

// For four characters, each laid out in a four-byte lane (lead byte first):
// two bits per character in the index give its length less one.
constexpr PackTable make_quad_pack() {
  PackTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned o = 0;
    for (unsigned k = 0; k < 4; ++k)
      for (unsigned b = 0; b <= ((m >> (2 * k)) & 3); ++b) t.shuffle[m][o++] = static_cast<std::uint8_t>(4 * k + b);
    t.length[m] = static_cast<std::uint8_t>(o);
    for (; o < 16; ++o) t.shuffle[m][o] = 0x80;
  }
  return t;
}
alignas(64) constexpr PackTable kQuadPack = make_quad_pack();

// Bits 0..3 of the index moved to bits 0, 2, 4 and 6.
constexpr std::array<std::uint8_t, 16> make_spread() {
  std::array<std::uint8_t, 16> t{};
  for (unsigned m = 0; m < 16; ++m)
    for (unsigned k = 0; k < 4; ++k)
      if (m & (1u << k)) t[m] = static_cast<std::uint8_t>(t[m] | (1u << (2 * k)));
  return t;
}
constexpr std::array<std::uint8_t, 16> kSpread = make_spread();

// UTF-8 of eight characters (no surrogates, none above U+10FFFF) in 32-bit
// lanes; returns the bytes written. Stores reach 16 bytes past the first
// four characters' UTF-8, at most 32 bytes in all.
__attribute__((target("avx2"))) inline std::size_t pack_quads(__m256i c, std::uint8_t* out) {
  const __m256i low6 = _mm256_set1_epi32(0x3F), trail = _mm256_set1_epi32(0x80);
  const __m256i ge80 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F));
  const __m256i ge800 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
  const __m256i ge10000 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF));
  const __m256i t0 = _mm256_or_si256(_mm256_and_si256(c, low6), trail);  // the last byte
  const __m256i t1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 6), low6), trail);
  const __m256i t2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 12), low6), trail);
  const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 6), _mm256_set1_epi32(0xC0)),
                                      _mm256_slli_epi32(t0, 8));
  const __m256i three =
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 12), _mm256_set1_epi32(0xE0)),
                      _mm256_or_si256(_mm256_slli_epi32(t1, 8), _mm256_slli_epi32(t0, 16)));
  const __m256i four = _mm256_or_si256(
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 18), _mm256_set1_epi32(0xF0)), _mm256_slli_epi32(t2, 8)),
      _mm256_or_si256(_mm256_slli_epi32(t1, 16), _mm256_slli_epi32(t0, 24)));
  __m256i bytes = _mm256_blendv_epi8(c, two, ge80);
  bytes = _mm256_blendv_epi8(bytes, three, ge800);
  bytes = _mm256_blendv_epi8(bytes, four, ge10000);
  const unsigned a = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ge80)));
  const unsigned b = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ge800)));
  const unsigned d = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ge10000)));
  // a character's length less one is a + b + d of its bits (each implies the
  // one before): the low bit of that is a ^ b ^ d, the high bit b.
  const unsigned odd = a ^ b ^ d;
  const unsigned lo = kSpread[odd & 15] | (kSpread[b & 15] << 1), hi = kSpread[odd >> 4] | (kSpread[b >> 4] << 1);
  std::uint8_t* const start = out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(_mm256_castsi256_si128(bytes),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(kQuadPack.shuffle[lo].data()))));
  out += kQuadPack.length[lo];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(_mm256_extracti128_si256(bytes, 1),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(kQuadPack.shuffle[hi].data()))));
  out += kQuadPack.length[hi];
  return static_cast<std::size_t>(out - start);
}

// Byte shuffles that lay out eight characters' three-byte forms from
// `pairs` (lead and first trail byte of each in a 16-bit lane) and `lasts`
// (the last byte in the low half of each lane): the first 16 bytes, then 8.
struct ThreeLayout {
  alignas(32) std::array<std::uint8_t, 32> pairs_head{}, lasts_head{}, pairs_tail{}, lasts_tail{};
};
constexpr ThreeLayout make_three_layout() {
  ThreeLayout t{};
  for (unsigned lane = 0; lane < 2; ++lane)
    for (unsigned p = 0; p < 16; ++p) {
      const unsigned head = p, tail = p + 16;  // output byte
      const auto set = [&](std::array<std::uint8_t, 32>& pairs, std::array<std::uint8_t, 32>& lasts, unsigned at) {
        const unsigned k = at / 3, r = at % 3;
        const bool inside = at < 24;
        pairs[16 * lane + p] = static_cast<std::uint8_t>(inside && r < 2 ? 2 * k + r : 0x80);
        lasts[16 * lane + p] = static_cast<std::uint8_t>(inside && r == 2 ? 2 * k : 0x80);
      };
      set(t.pairs_head, t.lasts_head, head);
      set(t.pairs_tail, t.lasts_tail, tail);
    }
  return t;
}
alignas(32) constexpr ThreeLayout kThreeLayout = make_three_layout();

inline __attribute__((target("avx2"))) __m256i load32(const std::array<std::uint8_t, 32>& a) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(a.data()));
}

// When the sixteen characters in 16-bit lanes are all from U+0800 to U+FFFF
// and none is a surrogate, writes their UTF-8 (48 bytes) and returns true.
__attribute__((target("avx2"))) inline bool store_threes(__m256i c, std::uint8_t* out) {
  const __m256i top5 = _mm256_and_si256(c, _mm256_set1_epi16(static_cast<short>(0xF800)));
  const __m256i short_or_surrogate =
      _mm256_or_si256(_mm256_cmpeq_epi16(top5, _mm256_setzero_si256()),
                      _mm256_cmpeq_epi16(top5, _mm256_set1_epi16(static_cast<short>(0xD800))));
  if (!_mm256_testz_si256(short_or_surrogate, short_or_surrogate)) return false;
  const __m256i low6 = _mm256_set1_epi16(0x3F), trail = _mm256_set1_epi16(0x80);
  const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(c, 12), _mm256_set1_epi16(0xE0));
  const __m256i middle = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 6), low6), trail);
  const __m256i lasts = _mm256_or_si256(_mm256_and_si256(c, low6), trail);
  const __m256i pairs = _mm256_or_si256(lead, _mm256_slli_epi16(middle, 8));
  const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(pairs, load32(kThreeLayout.pairs_head)),
                                       _mm256_shuffle_epi8(lasts, load32(kThreeLayout.lasts_head)));
  const __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(pairs, load32(kThreeLayout.pairs_tail)),
                                       _mm256_shuffle_epi8(lasts, load32(kThreeLayout.lasts_tail)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(head));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(tail));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(head, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(tail, 1));
  return true;
}

__attribute__((target("avx2"))) std::size_t encode_ucs1_avx2(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);  // room: 2(n - i) >= 64 bytes
    const unsigned high = static_cast<unsigned>(_mm256_movemask_epi8(v));
    if (high == 0) {
      out += 32;
      continue;
    }
    for (unsigned k = 0; k < 32; k += 8)
      out += pack_pairs(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + k))), out);
  }
  return static_cast<std::size_t>(out - start) + encode_ucs1(s + i, n - i, out);
}

__attribute__((target("avx2"))) std::size_t encode_ucs2_avx2(const std::uint16_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    if (_mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {  // ASCII
      const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      out += 16;
      continue;
    }
    if (_mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xF800)))) {  // below U+0800
      out += pack_pairs(_mm256_castsi256_si128(v), out);  // room: 3(n - i) >= 48 bytes
      out += pack_pairs(_mm256_extracti128_si256(v, 1), out);
      continue;
    }
    // Sixteen three-byte forms (most CJK text): exactly 48 bytes.
    if (store_threes(v, out)) {
      out += 48;
      continue;
    }
    const __m256i top5 = _mm256_and_si256(v, _mm256_set1_epi16(static_cast<short>(0xF800)));
    // Mixed with shorter forms: 16 characters take at most 48 bytes, but the
    // stores reach 52 past the block's start (room: 3(n - i) >= 54). A
    // surrogate is left to the portable code, which refuses it.
    if (i + 18 <= n &&
        _mm256_testz_si256(_mm256_cmpeq_epi16(top5, _mm256_set1_epi16(static_cast<short>(0xD800))),
                           _mm256_set1_epi8(-1))) {
      out += pack_quads(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)), out);
      out += pack_quads(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)), out);
      continue;
    }
    const std::size_t written = encode_ucs2(s + i, 16, out);
    if (written == kInvalid) return kInvalid;
    out += written;
  }
  const std::size_t rest = encode_ucs2(s + i, n - i, out);
  return rest == kInvalid ? kInvalid : static_cast<std::size_t>(out - start) + rest;
}

// Eight characters at a time (room: 4(n - i) >= 32 bytes); from a block
// holding a surrogate or a value above U+10FFFF on, the portable code
// (which refuses it).
__attribute__((target("avx2"))) std::size_t encode_ucs4_avx2(const std::uint32_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // sixteen three-byte forms (CJK text in a str of four-byte characters)
    if (i + 16 <= n && s[i] - 0x800u < 0xF800u) {
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 8));
      const __m256i wide = _mm256_set1_epi32(0xFFFF);
      const __m256i beyond = _mm256_or_si256(_mm256_cmpgt_epi32(w0, wide), _mm256_cmpgt_epi32(w1, wide));
      if (_mm256_testz_si256(beyond, beyond)) {
        if (store_threes(_mm256_permute4x64_epi64(_mm256_packus_epi32(w0, w1), 0xD8), out)) {
          out += 48;
          i += 8;  // and 8 more by the loop
          continue;
        }
      }
    }
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i surrogate = _mm256_cmpeq_epi32(_mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFFF800))),
                                                 _mm256_set1_epi32(0xD800));
    const __m256i beyond = _mm256_cmpeq_epi32(_mm256_max_epu32(v, _mm256_set1_epi32(0x110000)), v);
    if (!_mm256_testz_si256(_mm256_or_si256(surrogate, beyond), _mm256_set1_epi8(-1))) break;
    out += pack_quads(v, out);
  }
  const std::size_t rest = encode_ucs4(s + i, n - i, out);
  return rest == kInvalid ? kInvalid : static_cast<std::size_t>(out - start) + rest;
}

__attribute__((target("avx2"))) Shape shape_avx2(const std::uint8_t* s, std::size_t n) {
  std::size_t continuing = 0;
  __m256i max = _mm256_setzero_si256();
  const __m256i below = _mm256_set1_epi8(-64);  // continuation bytes are -128..-65 as signed
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    max = _mm256_max_epu8(max, v);
    continuing += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, v)))));
  }
  alignas(32) std::uint8_t lanes[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), max);
  std::uint8_t m = count_rest(s, i, n, continuing);
  for (std::uint8_t b : lanes) m = b > m ? b : m;
  return shape_of(n, continuing, m);
}

// Drops the continuation bytes that the last block's sequences reached into
// the next one (`carry`, a bit per byte), checking that they are such.
inline bool skip_carried(const std::uint8_t* s, std::size_t n, std::size_t& i, unsigned& carry) {
  for (; carry != 0; carry >>= 1, ++i)
    if (i >= n || !continuation(s[i])) return false;
  return true;
}

// Where a block decoder is: bytes read, characters written, the next
// block's bytes that continue this block's last sequence (a bit per byte),
// and whether the last block was ASCII (then the next 32 bytes are tried as
// such).
struct Cursor {
  std::size_t i = 0, o = 0;
  unsigned carry = 0;
  bool plain = true;
};

// Shuffles that put four three-byte sequences, 12 bytes from byte `from`
// of a 16-byte lane, into 32-bit lanes as last | middle << 8 | lead << 16.
constexpr std::array<std::uint8_t, 16> make_three_gather(unsigned from) {
  std::array<std::uint8_t, 16> t{};
  for (unsigned k = 0; k < 4; ++k) {
    t[4 * k] = static_cast<std::uint8_t>(from + 3 * k + 2);
    t[4 * k + 1] = static_cast<std::uint8_t>(from + 3 * k + 1);
    t[4 * k + 2] = static_cast<std::uint8_t>(from + 3 * k);
    t[4 * k + 3] = 0x80;
  }
  return t;
}
struct ThreeGather {
  alignas(32) std::array<std::uint8_t, 32> first{}, second{};
};
constexpr ThreeGather make_three_gathers() {
  ThreeGather g{};
  const auto a = make_three_gather(0), b = make_three_gather(4);
  for (unsigned k = 0; k < 16; ++k) {
    g.first[k] = g.first[16 + k] = a[k];
    g.second[k] = a[k];
    g.second[16 + k] = b[k];
  }
  return g;
}
alignas(32) constexpr ThreeGather kThreeGather = make_three_gathers();

// Sixteen characters from the 48 bytes at `s` when they are sixteen valid
// three-byte sequences (no overlong form, no surrogate), written to `out`
// (16-bit or 32-bit characters); false, with `out` untouched, otherwise.
__attribute__((target("avx2"))) inline __m256i load_halves(const std::uint8_t* low, const std::uint8_t* high) {
  return _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
}

// The code points of four three-byte sequences per 128-bit lane, gathered
// as last | middle << 8 | lead << 16.
__attribute__((target("avx2"))) inline __m256i three_value(__m256i x) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi32(0x3F)),
                                         _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0x0FC0))),
                         _mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0xF000)));
}

template <typename Char>
__attribute__((target("avx2"))) inline bool decode_threes(const std::uint8_t* s, Char* out) {
  const __m256i x0 = _mm256_shuffle_epi8(load_halves(s, s + 12), load32(kThreeGather.first));
  const __m256i x1 = _mm256_shuffle_epi8(load_halves(s + 24, s + 32), load32(kThreeGather.second));
  // every byte read once: a lead 1110xxxx and two trail bytes 10xxxxxx per lane
  const __m256i form = _mm256_set1_epi32(0x00F0C0C0), expected = _mm256_set1_epi32(0x00E08080);
  const __m256i shaped = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_and_si256(x0, form), expected),
                                          _mm256_cmpeq_epi32(_mm256_and_si256(x1, form), expected));
  if (_mm256_movemask_epi8(shaped) != -1) return false;
  const __m256i v0 = three_value(x0), v1 = three_value(x1);  // characters 0-3 | 4-7, 8-11 | 12-15
  const __m256i top = _mm256_set1_epi32(0xF800);
  const __m256i t0 = _mm256_and_si256(v0, top), t1 = _mm256_and_si256(v1, top);
  const __m256i zero = _mm256_setzero_si256(), surrogate = _mm256_set1_epi32(0xD800);
  const __m256i bad = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(t0, zero), _mm256_cmpeq_epi32(t0, surrogate)),
                                      _mm256_or_si256(_mm256_cmpeq_epi32(t1, zero), _mm256_cmpeq_epi32(t1, surrogate)));
  if (!_mm256_testz_si256(bad, bad)) return false;
  if constexpr (sizeof(Char) == 2) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), v1);
  }
  return true;
}

// Decodes UTF-8 into characters of width sizeof(Char): ASCII 32 bytes at a
// time, blocks of 16 bytes that `block` takes (1; 0 when it does not take
// them, -1 when they are invalid) 16 at a time, anything else character by
// character. Blocks follow each other at fixed steps (the next load never
// waits for this block's result): a sequence that ends a block is decoded
// with it, and its trail bytes, the next block's first, are checked and
// dropped there (`carry`).
template <typename Char, int (*block)(const std::uint8_t*, std::size_t, Char*, std::size_t, Cursor&)>
__attribute__((target("avx2"))) bool decode_blocks(const std::uint8_t* s, std::size_t n, Char* out,
                                                   std::size_t characters) {
  Cursor st;
  while (st.i < n) {
    if (st.plain && st.carry == 0 && st.i + 32 <= n && st.o + 32 <= characters) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + st.i));
      if (_mm256_movemask_epi8(v) == 0) {
        Char* const to = out + st.o;
        if constexpr (sizeof(Char) == 1) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
        } else if constexpr (sizeof(Char) == 2) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
        } else {
          for (unsigned k = 0; k < 4; ++k)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8 * k),
                                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + st.i + 8 * k))));
        }
        st.i += 32;
        st.o += 32;
        continue;
      }
    }
    if constexpr (sizeof(Char) >= 2) {
      // Runs of three-byte sequences (CJK text) 48 bytes at a time.
      if (st.carry == 0 && (s[st.i] & 0xF0) == 0xE0) {
        const std::size_t from = st.i;
        while (st.i + 48 <= n && st.o + 16 <= characters && decode_threes(s + st.i, out + st.o)) {
          st.i += 48;
          st.o += 16;
        }
        if (st.i != from) {
          st.plain = false;
          continue;
        }
      }
    }
    const int taken = block(s, n, out, characters, st);
    if (taken < 0) return false;
    if (taken > 0) continue;
    if (!skip_carried(s, n, st.i, st.carry)) return false;
    // Character by character to the end of this block (or of the text).
    if (!decode_some(s, n, st.i, st.i + 16, out, st.o, characters)) return false;
    st.plain = true;
  }
  return st.carry == 0 && st.o == characters;
}

// A block of sequences that fit characters of width sizeof(Char) (1 or 2):
// one and two bytes, three too for two-byte characters.
template <typename Char>
__attribute__((target("avx2"))) int block_upto_three(const std::uint8_t* s, std::size_t n, Char* out,
                                                      std::size_t characters, Cursor& st) {
  constexpr bool kThree = sizeof(Char) == 2;
  constexpr std::size_t kReach = kThree ? 18 : 17;  // bytes read from a block's start
  // The largest byte a block may hold: a lead of two bytes (three too).
  const __m128i top = _mm_set1_epi8(static_cast<char>(kThree ? 0xEF : 0xDF));
  std::size_t& i = st.i;
  std::size_t& o = st.o;
  unsigned& carry = st.carry;
  bool& plain = st.plain;
  if (i + kReach <= n && o + 16 <= characters) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // No byte above `top`, and no 0xC0 or 0xC1 (overlong leads).
    const __m128i fits = _mm_andnot_si128(
        _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xFE))), _mm_set1_epi8(static_cast<char>(0xC0))),
        _mm_cmpeq_epi8(_mm_min_epu8(cur, top), cur));
    if (_mm_movemask_epi8(fits) == 0xFFFF) {
      const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xC0))), _mm_set1_epi8(static_cast<char>(0x80)))));
      const __m128i lead2_bytes =
          _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_set1_epi8(static_cast<char>(0xC0)));
      const __m128i lead3_bytes =
          _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xF0))), _mm_set1_epi8(static_cast<char>(0xE0)));
      const unsigned lead2 = static_cast<unsigned>(_mm_movemask_epi8(lead2_bytes));
      const unsigned lead3 = kThree ? static_cast<unsigned>(_mm_movemask_epi8(lead3_bytes)) : 0u;
      // The bytes every lead byte needs to continue it, this block's and
      // those carried into it: exactly the continuation bytes (a lead or
      // ASCII byte where one is needed, or one nobody needs, differs).
      const unsigned needed = ((lead2 | lead3) << 1) | (lead3 << 2) | carry;
      if (cont != (needed & 0xFFFF)) return -1;
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
      const __m256i c16 = _mm256_cvtepu8_epi16(cur);
      const __m256i n16 = _mm256_and_si256(_mm256_cvtepu8_epi16(next), _mm256_set1_epi16(0x3F));
      const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c16, _mm256_set1_epi16(0x1F)), 6), n16);
      __m256i value = _mm256_blendv_epi8(c16, two, _mm256_cvtepi8_epi16(lead2_bytes));
      if (kThree && lead3 != 0) {
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2));
        const __m256i a16 = _mm256_and_si256(_mm256_cvtepu8_epi16(after), _mm256_set1_epi16(0x3F));
        const __m256i three = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(c16, 12), _mm256_slli_epi16(n16, 6)), a16);  // 16-bit lanes drop the lead's top
        const __m256i is3 = _mm256_cvtepi8_epi16(lead3_bytes);
        value = _mm256_blendv_epi8(value, three, is3);
        // no overlong form (below U+0800) and no surrogate
        const __m256i top5 = _mm256_and_si256(value, _mm256_set1_epi16(static_cast<short>(0xF800)));
        const __m256i bad = _mm256_and_si256(
            is3, _mm256_or_si256(_mm256_cmpeq_epi16(top5, _mm256_setzero_si256()),
                                 _mm256_cmpeq_epi16(top5, _mm256_set1_epi16(static_cast<short>(0xD800)))));
        if (!_mm256_testz_si256(bad, bad)) return -1;
      }
      const unsigned keep = ~cont & 0xFFFF;
      const unsigned lo = keep & 0xFF, hi = keep >> 8;
      if constexpr (sizeof(Char) == 1) {
        if (!_mm256_testz_si256(value, _mm256_set1_epi16(static_cast<short>(0xFF00)))) return -1;  // above U+00FF
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
        const __m128i a = _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.narrow[lo].data())));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), a);
        o += static_cast<std::size_t>(std::popcount(lo));
        const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(bytes, 8),
                                           _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.narrow[hi].data())));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), b);
        o += static_cast<std::size_t>(std::popcount(hi));
      } else {
        const __m128i a = _mm_shuffle_epi8(_mm256_castsi256_si128(value),
                                           _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.wide[lo].data())));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), a);
        o += static_cast<std::size_t>(std::popcount(lo));
        const __m128i b = _mm_shuffle_epi8(_mm256_extracti128_si256(value, 1),
                                           _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep.wide[hi].data())));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), b);
        o += static_cast<std::size_t>(std::popcount(hi));
      }
      carry = needed >> 16;
      plain = (lead2 | lead3) == 0;
      i += 16;
      return 1;
    }
  }
  return 0;
}

// Shuffles that keep the 32-bit lanes whose bit is set, in order, of four.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_keep4() {
  std::array<std::array<std::uint8_t, 16>, 16> t{};
  for (unsigned m = 0; m < 16; ++m) {
    unsigned o = 0;
    for (unsigned k = 0; k < 4; ++k)
      if (m & (1u << k))
        for (unsigned b = 0; b < 4; ++b) t[m][o++] = static_cast<std::uint8_t>(4 * k + b);
    for (; o < 16; ++o) t[m][o] = 0x80;
  }
  return t;
}
alignas(64) constexpr std::array<std::array<std::uint8_t, 16>, 16> kKeep4 = make_keep4();

// The bytes of `v` whose bits under `mask` are `value` (all ones).
__attribute__((target("avx2"))) inline __m128i bytes_of(__m128i v, int mask, int value) {
  return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask))), _mm_set1_epi8(static_cast<char>(value)));
}

// A block of sequences of any length, for four-byte characters (each read
// up to three bytes past the block: 19 bytes from its start).
__attribute__((target("avx2"))) int block_any(const std::uint8_t* s, std::size_t n, std::uint32_t* out,
                                              std::size_t characters, Cursor& st) {
  std::size_t& i = st.i;
  std::size_t& o = st.o;
  unsigned& carry = st.carry;
  bool& plain = st.plain;
  if (i + 19 <= n && o + 16 <= characters) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // No byte above 0xF4 (no lead of a value above U+10FFFF), no 0xC0 or 0xC1.
    const __m128i fits = _mm_andnot_si128(
        _mm_cmpeq_epi8(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xFE))), _mm_set1_epi8(static_cast<char>(0xC0))),
        _mm_cmpeq_epi8(_mm_min_epu8(cur, _mm_set1_epi8(static_cast<char>(0xF4))), cur));
    if (_mm_movemask_epi8(fits) == 0xFFFF) {
      const __m128i lead2_bytes = bytes_of(cur, 0xE0, 0xC0), lead3_bytes = bytes_of(cur, 0xF0, 0xE0),
                    lead4_bytes = bytes_of(cur, 0xF8, 0xF0);
      const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(bytes_of(cur, 0xC0, 0x80)));
      const unsigned lead2 = static_cast<unsigned>(_mm_movemask_epi8(lead2_bytes));
      const unsigned lead3 = static_cast<unsigned>(_mm_movemask_epi8(lead3_bytes));
      const unsigned lead4 = static_cast<unsigned>(_mm_movemask_epi8(lead4_bytes));
      const unsigned needed = ((lead2 | lead3 | lead4) << 1) | ((lead3 | lead4) << 2) | (lead4 << 3) | carry;
      if (cont != (needed & 0xFFFF)) return -1;
      // Values in two 16-bit halves: the low 16 bits and the bits above.
      const __m256i c = _mm256_cvtepu8_epi16(cur);
      const __m256i m6 = _mm256_set1_epi16(0x3F);
      const __m256i x1 = _mm256_and_si256(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1))), m6);
      const __m256i x2 = _mm256_and_si256(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2))), m6);
      const __m256i x3 = _mm256_and_si256(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 3))), m6);
      const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x1F)), 6), x1);
      const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(c, 12), _mm256_slli_epi16(x1, 6)), x2);
      const __m256i four_low =
          _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(x1, 12), _mm256_slli_epi16(x2, 6)), x3);
      const __m256i four_high = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x07)), 2),
                                                _mm256_srli_epi16(x1, 4));
      const __m256i is2 = _mm256_cvtepi8_epi16(lead2_bytes), is3 = _mm256_cvtepi8_epi16(lead3_bytes),
                    is4 = _mm256_cvtepi8_epi16(lead4_bytes);
      __m256i low = _mm256_blendv_epi8(c, two, is2);
      low = _mm256_blendv_epi8(low, three, is3);
      low = _mm256_blendv_epi8(low, four_low, is4);
      const __m256i high = _mm256_and_si256(four_high, is4);
      // three bytes: no overlong form, no surrogate; four: U+10000..U+10FFFF
      const __m256i top5 = _mm256_and_si256(low, _mm256_set1_epi16(static_cast<short>(0xF800)));
      __m256i bad = _mm256_and_si256(is3, _mm256_or_si256(_mm256_cmpeq_epi16(top5, _mm256_setzero_si256()),
                                                          _mm256_cmpeq_epi16(top5, _mm256_set1_epi16(static_cast<short>(0xD800)))));
      bad = _mm256_or_si256(
          bad, _mm256_and_si256(is4, _mm256_or_si256(_mm256_cmpeq_epi16(high, _mm256_setzero_si256()),
                                                     _mm256_cmpgt_epi16(high, _mm256_set1_epi16(0x10)))));
      // 32-bit lanes: characters 0-3 and 8-11, then 4-7 and 12-15
      const __m256i first = _mm256_unpacklo_epi16(low, high), second = _mm256_unpackhi_epi16(low, high);
      const unsigned keep = ~cont & 0xFFFF;
      const __m128i quarters[4] = {_mm256_castsi256_si128(first), _mm256_castsi256_si128(second),
                                   _mm256_extracti128_si256(first, 1), _mm256_extracti128_si256(second, 1)};
      for (unsigned q = 0; q < 4; ++q) {
        const unsigned kept = (keep >> (4 * q)) & 15;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                         _mm_shuffle_epi8(quarters[q], _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep4[kept].data()))));
        o += static_cast<std::size_t>(std::popcount(kept));
      }
      if (!_mm256_testz_si256(bad, bad)) return -1;
      carry = needed >> 16;
      plain = (lead2 | lead3 | lead4) == 0;
      i += 16;
      return 1;
    }
  }
  return 0;
}

// Bytes of UTF-8 beyond one per character.
__attribute__((target("avx2"))) std::size_t extra_ucs1_avx2(const std::uint8_t* s, std::size_t n, std::size_t& i) {
  std::size_t extra = 0;
  for (; i + 32 <= n; i += 32)
    extra += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))))));
  return extra;
}

// Each 16-bit lane counts, negated, the bytes by which its characters fall
// short of three (a compare that holds is -1: at most two a step), summed
// every 2^13 steps.
__attribute__((target("avx2"))) std::size_t extra_ucs2_avx2(const std::uint16_t* s, std::size_t n, std::size_t& i) {
  const std::size_t from = i;
  long long lacking = 0;  // minus the bytes lacking
  const __m256i low = _mm256_set1_epi16(static_cast<short>(0xFF80)), mid = _mm256_set1_epi16(static_cast<short>(0xF800));
  while (i + 16 <= n) {
    __m256i lanes = _mm256_setzero_si256();
    const std::size_t end = i + std::min<std::size_t>(n - i, std::size_t{16} << 13) / 16 * 16;
    for (; i < end; i += 16) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      const __m256i one = _mm256_cmpeq_epi16(_mm256_and_si256(v, low), _mm256_setzero_si256());
      const __m256i two = _mm256_cmpeq_epi16(_mm256_and_si256(v, mid), _mm256_setzero_si256());
      lanes = _mm256_add_epi16(lanes, _mm256_add_epi16(one, two));
    }
    alignas(32) std::int32_t sums[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_madd_epi16(lanes, _mm256_set1_epi16(1)));
    for (std::int32_t x : sums) lacking += x;
  }
  return 2 * (i - from) - static_cast<std::size_t>(-lacking);
}

// A str's characters are at most U+10FFFF: signed comparisons hold. Each
// lane counts its own extra bytes (a compare that holds is -1), summed
// every 2^29 characters (at most 3 * 2^26 per lane).
__attribute__((target("avx2"))) std::size_t extra_ucs4_avx2(const std::uint32_t* s, std::size_t n, std::size_t& i) {
  std::size_t extra = 0;
  const __m256i b1 = _mm256_set1_epi32(0x7F), b2 = _mm256_set1_epi32(0x7FF), b3 = _mm256_set1_epi32(0xFFFF);
  while (i + 8 <= n) {
    __m256i lanes = _mm256_setzero_si256();
    const std::size_t end = i + std::min<std::size_t>(n - i, std::size_t{1} << 29) / 8 * 8;
    for (; i < end; i += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      lanes = _mm256_sub_epi32(lanes, _mm256_add_epi32(_mm256_add_epi32(_mm256_cmpgt_epi32(v, b1), _mm256_cmpgt_epi32(v, b2)),
                                                       _mm256_cmpgt_epi32(v, b3)));
    }
    alignas(32) std::uint32_t sums[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), lanes);
    for (std::uint32_t x : sums) extra += x;
  }
  return extra;
}

#endif

simd::KernelSwitch kernels;

bool use_avx2() { return kernels.vector(); }

template <typename Char>
bool decode_to(const std::uint8_t* s, std::size_t n, Char* out, std::size_t characters) {
#ifdef VORN_UTF8_X86
  if (use_avx2()) {
    if constexpr (sizeof(Char) <= 2)
      return decode_blocks<Char, &block_upto_three<Char>>(s, n, out, characters);
    else
      return decode_blocks<Char, &block_any>(s, n, out, characters);
  }
#endif
  std::size_t i = 0, o = 0;
  return decode_some(s, n, i, n, out, o, characters) && o == characters;
}

}  // namespace

bool is_ascii(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t acc = 0;
  for (; i + 32 <= n; i += 32)
    acc |= load64(s + i) | load64(s + i + 8) | load64(s + i + 16) | load64(s + i + 24);
  for (; i + 8 <= n; i += 8) acc |= load64(s + i);
  std::uint8_t tail = 0;
  for (; i < n; ++i) tail |= s[i];
  return (acc & kHigh8) == 0 && tail < 0x80;
}

std::size_t from_ucs1(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
#ifdef VORN_UTF8_X86
  if (use_avx2()) return encode_ucs1_avx2(s, n, out);
#endif
  return encode_ucs1(s, n, out);
}

std::size_t from_ucs2(const std::uint16_t* s, std::size_t n, std::uint8_t* out) {
#ifdef VORN_UTF8_X86
  if (use_avx2()) return encode_ucs2_avx2(s, n, out);
#endif
  return encode_ucs2(s, n, out);
}

std::size_t from_ucs4(const std::uint32_t* s, std::size_t n, std::uint8_t* out) {
#ifdef VORN_UTF8_X86
  if (use_avx2()) return encode_ucs4_avx2(s, n, out);
#endif
  return encode_ucs4(s, n, out);
}

std::size_t length_of_ucs1(const std::uint8_t* s, std::size_t n) {
  std::size_t extra = 0, i = 0;
#ifdef VORN_UTF8_X86
  if (use_avx2()) extra = extra_ucs1_avx2(s, n, i);
#endif
  for (; i < n; ++i) extra += s[i] >> 7;
  return n + extra;
}

std::size_t length_of_ucs2(const std::uint16_t* s, std::size_t n) {
  std::size_t extra = 0, i = 0;
#ifdef VORN_UTF8_X86
  if (use_avx2()) extra = extra_ucs2_avx2(s, n, i);
#endif
  for (; i < n; ++i) extra += static_cast<std::size_t>(s[i] >= 0x80) + (s[i] >= 0x800);
  return n + extra;
}

std::size_t length_of_ucs4(const std::uint32_t* s, std::size_t n) {
  std::size_t extra = 0, i = 0;
#ifdef VORN_UTF8_X86
  if (use_avx2()) extra = extra_ucs4_avx2(s, n, i);
#endif
  for (; i < n; ++i)
    extra += static_cast<std::size_t>(s[i] >= 0x80) + (s[i] >= 0x800) + (s[i] >= 0x10000);
  return n + extra;
}

Shape shape(const std::uint8_t* s, std::size_t n) {
#ifdef VORN_UTF8_X86
  if (use_avx2()) return shape_avx2(s, n);
#endif
  return shape_portable(s, n);
}

bool decode_ucs1(const std::uint8_t* s, std::size_t n, std::uint8_t* out, std::size_t characters) {
  return decode_to(s, n, out, characters);
}
bool decode_ucs2(const std::uint8_t* s, std::size_t n, std::uint16_t* out, std::size_t characters) {
  return decode_to(s, n, out, characters);
}
bool decode_ucs4(const std::uint8_t* s, std::size_t n, std::uint32_t* out, std::size_t characters) {
  return decode_to(s, n, out, characters);
}

const char* kernel_name() { return kernels.name(); }

void force_portable_kernel(bool on) { kernels.force_portable(on); }

}  // namespace vorn::core::crypto::utf8
