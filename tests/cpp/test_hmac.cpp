/*
 * Checks the HMAC-SHA-256 digest against published vectors, the constant-time comparison against a
 * table of string pairs, and the form that takes a message in parts against the form that takes it
 * whole. Each table row is a parameter passed to one test body. Keys and messages are byte
 * strings, so they may hold bytes that are not text, NUL included.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/crypto/hmac.hpp"

namespace crypto = vorn::core::crypto;

namespace {

// Reads two digits at a time, so "0b14" gives the bytes 11 and 20. A last digit without a partner
// is dropped, and std::stoi throws if a pair does not start with a hexadecimal digit.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  const char* name;
  std::string key;
  std::string message;
  const char* expected;
  // Makes gtest print the row's name instead of dumping its bytes.
  friend std::ostream& operator<<(std::ostream& os, const Vector& v) { return os << v.name; }
};

class HmacSha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(HmacSha256Vectors, GivesTheKnownDigest) {
  const Vector& v = GetParam();
  EXPECT_EQ(crypto::hmac_sha256_hex(v.key, v.message), v.expected);
}

// RFC 4231 test cases 1, 2, 4, 6 and 7, plus an empty key and message.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacSha256Vectors,
    ::testing::Values(
        Vector{"case1", std::string(20, '\x0b'), "Hi There",
               "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        Vector{"case2", "Jefe", "what do ya want for nothing?",
               "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        Vector{"case4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
               "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        Vector{"case6_long_key", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
               "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        Vector{"case7_long_key_and_data", std::string(131, '\xaa'),
               "This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm.",
               "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        Vector{"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Comparison {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
  friend std::ostream& operator<<(std::ostream& os, const Comparison& c) { return os << c.name; }
};

class ConstantTimeEqual : public ::testing::TestWithParam<Comparison> {};

TEST_P(ConstantTimeEqual, ComparesWholeStrings) {
  const Comparison& c = GetParam();
  EXPECT_EQ(crypto::constant_time_equal(c.a, c.b), c.equal);
  // Asked both ways round, so that a shorter first argument is tried as well as a longer one:
  // "abc" with "ab", then "ab" with "abc".
  EXPECT_EQ(crypto::constant_time_equal(c.b, c.a), c.equal);
}

// The embedded_nul strings give their length, because a std::string made from the bare literal
// would stop at the NUL. Both would then be "a" and compare equal; at three bytes, the last one
// differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantTimeEqual,
    ::testing::Values(Comparison{"same", "abc", "abc", true}, Comparison{"both_empty", "", "", true},
                      Comparison{"last_byte", "abc", "abd", false}, Comparison{"first_byte", "abc", "xbc", false},
                      Comparison{"prefix", "abc", "ab", false}, Comparison{"one_empty", "", "a", false},
                      Comparison{"case", "ab", "AB", false},
                      Comparison{"embedded_nul", std::string("a\0b", 3), std::string("a\0c", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Splitting a message must not change its digest, and an empty part adds nothing. A caller can
// therefore hand over pieces without joining them first.
TEST(HmacSha256, PartsAreMacedAsTheirConcatenation) {
  EXPECT_EQ(crypto::hmac_sha256("Jefe", {"what do ya ", "", "want for nothing?"}),
            crypto::hmac_sha256("Jefe", "what do ya want for nothing?"));
}
