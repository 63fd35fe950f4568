#include "core/crypto/utf8.hpp"

#include <cstring>

namespace vorn::core::crypto::utf8 {

namespace {

constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;

inline std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

inline bool surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Length of the valid sequence at s[0..n) starting with a byte >= 0x80 and
// its code point; 0 when it is not valid.
inline std::size_t sequence(const std::uint8_t* s, std::size_t n, std::uint32_t& c) {
  const std::uint8_t b0 = s[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || (s[1] & 0xC0) != 0x80) return 0;
    c = (std::uint32_t{b0 & 0x1Fu} << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    c = (std::uint32_t{b0 & 0x0Fu} << 12) | (std::uint32_t{s[1] & 0x3Fu} << 6) | (s[2] & 0x3Fu);
    if (c < 0x800 || surrogate(c)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    c = (std::uint32_t{b0 & 0x07u} << 18) | (std::uint32_t{s[1] & 0x3Fu} << 12) | (std::uint32_t{s[2] & 0x3Fu} << 6) |
        (s[3] & 0x3Fu);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Decodes the valid sequence at s (first byte >= 0x80): its length and code point.
inline std::size_t decode_valid(const std::uint8_t* s, std::uint32_t& c) {
  const std::uint8_t b0 = s[0];
  if (b0 < 0xE0) {
    c = (std::uint32_t{b0 & 0x1Fu} << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    c = (std::uint32_t{b0 & 0x0Fu} << 12) | (std::uint32_t{s[1] & 0x3Fu} << 6) | (s[2] & 0x3Fu);
    return 3;
  }
  c = (std::uint32_t{b0 & 0x07u} << 18) | (std::uint32_t{s[1] & 0x3Fu} << 12) | (std::uint32_t{s[2] & 0x3Fu} << 6) |
      (s[3] & 0x3Fu);
  return 4;
}

template <typename Char>
void to_wide(const std::uint8_t* s, std::size_t n, Char* out) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load64(s + i) & kHigh8) == 0) {
      for (int k = 0; k < 8; ++k) out[k] = s[i + k];
      out += 8;
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      *out++ = s[i++];
      continue;
    }
    std::uint32_t c;
    i += decode_valid(s + i, c);
    *out++ = static_cast<Char>(c);
  }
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

std::size_t from_ucs2(const std::uint16_t* s, std::size_t n, std::uint8_t* out) {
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

std::size_t from_ucs4(const std::uint32_t* s, std::size_t n, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = s[i];
    if (surrogate(c) || c > 0x10FFFF) return kInvalid;
    out = put(c, out);
  }
  return static_cast<std::size_t>(out - start);
}

Scan scan(const std::uint8_t* s, std::size_t n) {
  Scan r;
  std::size_t i = 0;
  std::uint32_t max = 0;
  while (i < n) {
    if (i + 8 <= n && (load64(s + i) & kHigh8) == 0) {
      r.characters += 8;
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++r.characters;
      ++i;
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t len = sequence(s + i, n - i, c);
    if (len == 0) {
      r.valid = false;
      return r;
    }
    if (c > max) max = c;
    ++r.characters;
    i += len;
  }
  r.max = max;  // 0 when all ASCII: callers treat anything below 0x80 alike
  return r;
}

std::size_t decode_ucs2(const std::uint8_t* s, std::size_t n, std::uint16_t* out, std::uint32_t& bits) {
  std::uint16_t* const start = out;
  std::uint32_t acc = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      if (i + 8 <= n && (load64(s + i) & kHigh8) == 0) {
        for (int k = 0; k < 8; ++k) out[k] = s[i + k];
        out += 8;
        i += 8;
      } else {
        *out++ = b0;
        ++i;
      }
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {  // two bytes: most non-ASCII text
      const std::uint32_t c = (std::uint32_t{b0 & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
      acc |= c;
      *out++ = static_cast<std::uint16_t>(c);
      i += 2;
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t len = sequence(s + i, n - i, c);
    if (len == 0) return kInvalid;
    if (len == 4) return kWide;
    acc |= c;
    *out++ = static_cast<std::uint16_t>(c);
    i += len;
  }
  bits = acc;
  return static_cast<std::size_t>(out - start);
}

void narrow(const std::uint16_t* s, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(s[i]);
}

void to_ucs4(const std::uint8_t* s, std::size_t n, std::uint32_t* out) { to_wide(s, n, out); }

}  // namespace vorn::core::crypto::utf8
