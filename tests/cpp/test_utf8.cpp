#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/utf8.hpp"

namespace u8 = vorn::core::crypto::utf8;

namespace {

// Decodes `bytes` with the kernel in use into code points; nullopt when invalid.
std::optional<std::vector<std::uint32_t>> decode(const std::string& bytes) {
  const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());  // no terminator to read past into
  const std::uint8_t* s = exact.data();
  const u8::Shape shape = u8::shape(s, bytes.size());
  std::vector<std::uint32_t> out(shape.characters);
  bool ok = false;
  if (shape.width == 1) {
    std::vector<std::uint8_t> narrow(shape.characters);
    ok = u8::decode_ucs1(s, bytes.size(), narrow.data(), shape.characters);
    out.assign(narrow.begin(), narrow.end());
  } else if (shape.width == 2) {
    std::vector<std::uint16_t> wide(shape.characters);
    ok = u8::decode_ucs2(s, bytes.size(), wide.data(), shape.characters);
    out.assign(wide.begin(), wide.end());
  } else {
    ok = u8::decode_ucs4(s, bytes.size(), out.data(), shape.characters);
  }
  if (!ok) return std::nullopt;
  return out;
}

// Both kernels.
struct Kernels {
  template <typename F>
  static auto both(F f) {
    u8::force_portable_kernel(true);
    auto portable = f();
    u8::force_portable_kernel(false);
    return std::make_pair(portable, f());
  }
};

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool valid;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// Each case sits between runs of two-, three- and four-byte text too (at
// every offset in a 16-byte block), so that it falls inside the vector
// blocks of each width.
TEST_P(Utf8Decode, ValidatesStrictlyWithEitherKernel) {
  std::vector<std::string> texts = {GetParam().bytes, "ab" + GetParam().bytes};
  for (const char* unit : {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
    std::string around;
    for (int i = 0; i < 20; ++i) around += unit;  // longer than a 48-byte step
    for (int shift = 0; shift < 16; ++shift)
      texts.push_back(std::string(static_cast<std::size_t>(shift), 'x') + around + GetParam().bytes + around);
  }
  for (const std::string& text : texts) {
    auto [portable, avx2] = Kernels::both([&] { return decode(text); });
    EXPECT_EQ(portable.has_value(), GetParam().valid);
    EXPECT_EQ(portable, avx2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(DecodeCase{"empty", "", true}, DecodeCase{"ascii", "plain", true},
                      DecodeCase{"latin1", "caf\xC3\xA9", true}, DecodeCase{"greek", "\xCE\x9F\xCE\x94", true},
                      DecodeCase{"three", "\xE2\x82\xAC", true}, DecodeCase{"four", "\xF0\x9F\x98\x80", true},
                      DecodeCase{"max", "\xF4\x8F\xBF\xBF", true}, DecodeCase{"stray trail", "a\x80z", false},
                      DecodeCase{"lead without trail", "\xC3z", false}, DecodeCase{"truncated at end", "ab\xC3", false},
                      DecodeCase{"overlong two", "\xC0\x80", false}, DecodeCase{"overlong C1", "\xC1\xBF", false},
                      DecodeCase{"overlong three", "\xE0\x80\x80", false},
                      DecodeCase{"surrogate", "\xED\xA0\x80", false},
                      DecodeCase{"above U+10FFFF", "\xF4\x90\x80\x80", false}, DecodeCase{"F5", "\xF5\x80\x80\x80", false},
                      DecodeCase{"FF", "\xFF", false}, DecodeCase{"two trails", "\xC3\xA9\xA9", false},
                      DecodeCase{"NUL", std::string("a\0b", 3), true},
                      DecodeCase{"U+0800", "\xE0\xA0\x80", true}, DecodeCase{"U+D7FF", "\xED\x9F\xBF", true},
                      DecodeCase{"U+E000", "\xEE\x80\x80", true}, DecodeCase{"U+FFFF", "\xEF\xBF\xBF", true},
                      DecodeCase{"U+10000", "\xF0\x90\x80\x80", true},
                      DecodeCase{"overlong three max", "\xE0\x9F\xBF", false},
                      DecodeCase{"last surrogate", "\xED\xBF\xBF", false},
                      DecodeCase{"overlong four", "\xF0\x8F\xBF\xBF", false},
                      DecodeCase{"three missing a trail", "\xE6\x97z", false},
                      DecodeCase{"four missing a trail", "\xF0\x9F\x98z", false},
                      DecodeCase{"three with a fourth trail", "\xE6\x97\xA5\xA5", false},
                      DecodeCase{"four truncated", "\xF0\x9F\x98", false},
                      DecodeCase{"lead inside three", "\xE6\xC3\xA9", false},
                      DecodeCase{"F8", "\xF8\x80\x80\x80\x80", false}));

// Encodes code points with the str width they fit and both kernels; checks
// they agree and returns the bytes (nullopt for a surrogate).
std::optional<std::string> encode(const std::vector<std::uint32_t>& cps) {
  std::uint32_t max = 0;
  for (auto c : cps) max = c > max ? c : max;
  // exactly the room the functions ask for: 2, 3 or 4 bytes per character
  std::vector<std::uint8_t> out((max < 0x100 ? 2 : max < 0x10000 ? 3 : 4) * cps.size());
  const auto run = [&](auto f) {
    auto [a, b] = Kernels::both([&]() -> std::optional<std::string> {
      const std::size_t written = f();
      if (written == u8::kInvalid) return std::nullopt;
      return std::string(reinterpret_cast<char*>(out.data()), written);
    });
    EXPECT_EQ(a, b);
    return b;
  };
  if (max < 0x100) {
    std::vector<std::uint8_t> chars(cps.begin(), cps.end());
    return run([&] { return u8::from_ucs1(chars.data(), chars.size(), out.data()); });
  }
  if (max < 0x10000) {
    std::vector<std::uint16_t> chars(cps.begin(), cps.end());
    return run([&] { return u8::from_ucs2(chars.data(), chars.size(), out.data()); });
  }
  return run([&] { return u8::from_ucs4(cps.data(), cps.size(), out.data()); });
}

// UTF-8 length of code points in the str width they fit, with both kernels.
std::pair<std::size_t, std::size_t> length_of(const std::vector<std::uint32_t>& cps) {
  std::uint32_t max = 0;
  for (auto c : cps) max = c > max ? c : max;
  if (max < 0x100) {
    std::vector<std::uint8_t> chars(cps.begin(), cps.end());
    return Kernels::both([&] { return u8::length_of_ucs1(chars.data(), chars.size()); });
  }
  if (max < 0x10000) {
    std::vector<std::uint16_t> chars(cps.begin(), cps.end());
    return Kernels::both([&] { return u8::length_of_ucs2(chars.data(), chars.size()); });
  }
  return Kernels::both([&] { return u8::length_of_ucs4(cps.data(), cps.size()); });
}

// Random texts of every width around the 16- and 32-byte steps, and the
// same texts with a byte replaced, inserted or removed: both kernels give
// the same characters or both refuse; valid texts have the same UTF-8 length
// and encode back to the same bytes with either kernel.
TEST(Utf8Kernels, AgreeWithPortableCode) {
  std::mt19937 gen(11);
  // ASCII and Latin-1 first, then up to U+07FF, then three bytes, then four
  const std::vector<std::string> units = {"a", "plain text ", "\xC3\xA9", "\xC3\x9F", "\xCE\x9F", "\xD0\x96",
                                          "\x7F", "\xC2\x80", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xE0\xA0\x80",
                                          "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80",
                                          "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  const std::size_t widths[] = {3, 8, 14, units.size()};
  // Bytes that sit at the edges of the validity rules are drawn as often as all others.
  const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 6000; ++round) {
    std::uniform_int_distribution<std::size_t> unit(0, widths[round % 4] - 1);
    std::string text;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, round < 4000 ? 60 : 2000)(gen);
    for (std::size_t i = 0; i < count; ++i) text += units[unit(gen)];
    std::string bent = text;
    if (!bent.empty() && round % 2) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bent.size() - 1)(gen);
      const char b = static_cast<char>(round % 4 == 1 ? byte(gen) : edges[static_cast<std::size_t>(byte(gen)) % std::size(edges)]);
      switch (round % 6) {
        case 1: bent[at] = b; break;
        case 3: bent.insert(at, 1, b); break;
        default: bent.erase(at, 1); break;
      }
    }
    for (const std::string& t : {text, bent}) {
      auto [portable, avx2] = Kernels::both([&] { return decode(t); });
      ASSERT_EQ(portable, avx2) << round;
    }
    auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << round;
    auto [portable_length, avx2_length] = length_of(*decoded);
    ASSERT_EQ(portable_length, text.size()) << round;
    ASSERT_EQ(avx2_length, text.size()) << round;
    ASSERT_EQ(encode(*decoded), text) << round;
  }
}

// Runs of one character of each UTF-8 length at every length around the
// vector steps: the kernels agree, round trip, and stay within the room the
// functions ask for (exact-size buffers under the sanitizers).
TEST(Utf8Kernels, RunsOfOneWidthAtEveryLength) {
  for (std::uint32_t c : {0x61u, 0xE9u, 0x3B1u, 0x800u, 0x65E5u, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    for (std::size_t length = 0; length <= 80; ++length) {
      for (std::size_t ascii_tail = 0; ascii_tail <= 2; ++ascii_tail) {
        std::vector<std::uint32_t> chars(length, c);
        chars.insert(chars.end(), ascii_tail, 0x7A);
        const std::optional<std::string> bytes = encode(chars);
        ASSERT_TRUE(bytes.has_value()) << c << " " << length;
        auto [portable, avx2] = Kernels::both([&] { return decode(*bytes); });
        ASSERT_EQ(portable, chars) << c << " " << length;
        ASSERT_EQ(avx2, chars) << c << " " << length;
      }
    }
  }
}

// Texts longer than the vector counters' span (2^17 two-byte characters)
// have the same UTF-8 length with either kernel, and the right one.
TEST(Utf8Kernels, LengthsOfLongTexts) {
  for (std::uint32_t top : {0x65E5u, 0x1F600u}) {
    const std::vector<std::uint32_t> cycle = {0x61u, 0x61u, 0x61u, 0xE9u, 0x7FFu, 0x800u, top};
    std::vector<std::uint32_t> chars;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 600'007; ++i) {
      const std::uint32_t c = cycle[(i * 7 + i / 5) % cycle.size()];
      chars.push_back(c);
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    auto [portable, avx2] = length_of(chars);
    EXPECT_EQ(portable, bytes) << top;
    EXPECT_EQ(avx2, bytes) << top;
  }
}

// Runs of three-byte text (taken 16 characters at a time) in strs of two-
// and four-byte characters: they encode back to their bytes with either
// kernel, and not at all with a surrogate anywhere; with one byte replaced
// anywhere by a byte at the edge of the rules, both kernels give the same
// characters or both refuse.
TEST(Utf8Kernels, ThreeByteRuns) {
  const std::vector<std::string> units = {"\xE6\x97\xA5", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                          "\xEF\xBF\xBF", "\xE3\x80\x82"};
  const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xFF};
  for (const char* tail : {"", "\xF0\x9F\x98\x80"}) {
    std::string text;
    for (std::size_t i = 0; i < 40; ++i) text += units[(i * 7) % units.size()];
    text += tail;
    const std::optional<std::vector<std::uint32_t>> chars = decode(text);
    ASSERT_TRUE(chars.has_value());
    ASSERT_EQ(encode(*chars), text);
    for (std::size_t at = 0; at < 40; ++at) {
      std::vector<std::uint32_t> bad = *chars;
      bad[at] = 0xDC00;
      EXPECT_EQ(encode(bad), std::nullopt) << at;
    }
    for (std::size_t at = 0; at < 120; ++at) {
      for (std::uint8_t b : edges) {
        std::string bent = text;
        bent[at] = static_cast<char>(b);
        auto [portable, avx2] = Kernels::both([&] { return decode(bent); });
        ASSERT_EQ(portable, avx2) << at << " " << int{b};
      }
    }
  }
}

// A surrogate anywhere (inside the vector blocks of Latin, three-byte and
// four-byte text, or in the tail) has no UTF-8 form with either kernel; nor
// has a value above U+10FFFF.
TEST(Utf8Kernels, SurrogatesHaveNoForm) {
  for (std::uint32_t around : {0x3B1u, 0x65E5u, 0x1F600u}) {
    for (std::uint32_t bad : {0xD800u, 0xDC80u, 0xDFFFu, 0x110000u}) {
      if (bad > 0xFFFF && around <= 0xFFFF) continue;
      for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 17u, 39u, 40u, 52u, 63u}) {
        std::vector<std::uint32_t> chars(64, around);
        chars[at] = bad;
        EXPECT_EQ(encode(chars), std::nullopt) << around << " " << bad << " " << at;
      }
    }
  }
}

}  // namespace
