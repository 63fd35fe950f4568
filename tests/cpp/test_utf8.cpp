#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/utf8.hpp"

namespace u8 = vorn::core::crypto::utf8;

namespace {

// Decodes `bytes` with the kernel in use into code points; nullopt when invalid.
std::optional<std::vector<std::uint32_t>> decode(const std::string& bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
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

// Each case sits after 40 bytes of two-byte text and before 40 more, so
// that it falls inside the vector blocks too.
TEST_P(Utf8Decode, ValidatesStrictlyWithEitherKernel) {
  std::string around;
  for (int i = 0; i < 20; ++i) around += "\xC3\xA9";
  for (const std::string& text : {GetParam().bytes, around + GetParam().bytes + around, "ab" + GetParam().bytes}) {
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
                      DecodeCase{"NUL", std::string("a\0b", 3), true}));

// Random texts of every width around the 16- and 32-byte steps, and the
// same texts with a byte replaced, inserted or removed: both kernels give
// the same characters or both refuse; valid texts encode back to the same
// bytes from one- and two-byte characters with either kernel.
TEST(Utf8Kernels, AgreeWithPortableCode) {
  std::mt19937 gen(11);
  const std::vector<std::string> units = {"a", "plain text ", "\xC3\xA9", "\xC3\x9F", "\xCE\x9F", "\xD0\x96",
                                          "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x7F", "\xC2\x80"};
  std::uniform_int_distribution<std::size_t> pick(0, units.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t width_units = round % 3 == 0 ? 3 : round % 3 == 1 ? 8 : units.size();  // ascii+latin1, up to U+07FF, all
    std::uniform_int_distribution<std::size_t> unit(0, width_units - 1);
    std::string text;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, round < 2000 ? 60 : 2000)(gen);
    for (std::size_t i = 0; i < count; ++i) text += units[width_units == units.size() ? pick(gen) : unit(gen)];
    std::string bent = text;
    if (!bent.empty() && round % 2) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bent.size() - 1)(gen);
      switch (round % 6) {
        case 1: bent[at] = static_cast<char>(byte(gen)); break;
        case 3: bent.insert(at, 1, static_cast<char>(byte(gen))); break;
        default: bent.erase(at, 1); break;
      }
    }
    for (const std::string& t : {text, bent}) {
      auto [portable, avx2] = Kernels::both([&] { return decode(t); });
      ASSERT_EQ(portable, avx2) << round;
    }
    auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << round;
    const std::vector<std::uint32_t>& cps = *decoded;
    std::uint32_t max = 0;
    for (auto c : cps) max = c > max ? c : max;
    std::vector<std::uint8_t> out(4 * cps.size() + 1);
    if (max < 0x100) {
      std::vector<std::uint8_t> chars(cps.begin(), cps.end());
      ASSERT_EQ(u8::length_of_ucs1(chars.data(), chars.size()), text.size());
      auto [a, b] = Kernels::both([&] { return std::string(reinterpret_cast<char*>(out.data()), u8::from_ucs1(chars.data(), chars.size(), out.data())); });
      ASSERT_EQ(a, text) << round;
      ASSERT_EQ(b, text) << round;
    } else if (max < 0x10000) {
      std::vector<std::uint16_t> chars(cps.begin(), cps.end());
      ASSERT_EQ(u8::length_of_ucs2(chars.data(), chars.size()), text.size());
      auto [a, b] = Kernels::both([&] { return std::string(reinterpret_cast<char*>(out.data()), u8::from_ucs2(chars.data(), chars.size(), out.data())); });
      ASSERT_EQ(a, text) << round;
      ASSERT_EQ(b, text) << round;
    } else {
      ASSERT_EQ(u8::length_of_ucs4(cps.data(), cps.size()), text.size());
    }
  }
}

TEST(Utf8Kernels, SurrogatesHaveNoForm) {
  std::vector<std::uint16_t> text(40, 0x3B1);  // alpha
  for (std::size_t at : {0u, 15u, 16u, 39u}) {
    auto chars = text;
    chars[at] = 0xDC80;
    std::vector<std::uint8_t> out(3 * chars.size());
    auto [a, b] = Kernels::both([&] { return u8::from_ucs2(chars.data(), chars.size(), out.data()); });
    EXPECT_EQ(a, u8::kInvalid) << at;
    EXPECT_EQ(b, u8::kInvalid) << at;
  }
}

}  // namespace
