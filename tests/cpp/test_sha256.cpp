/*
 * Hashes each message twice, in pieces through the incremental digest and in one call as a whole,
 * and expects the same known SHA-256 value from both.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"

namespace crypto = vorn::core::crypto;

namespace {

struct Case {
  std::vector<std::string> pieces;
  const char* expected;
  // Gives the test framework a short form to print for a parameter.
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.pieces.size() << " pieces"; }
};

// Published digests (FIPS 180-2 examples and the empty message); the pieces
// show that feeding in parts equals hashing the concatenation.
class Sha256Test : public ::testing::TestWithParam<Case> {};

TEST_P(Sha256Test, DigestOfPiecesIsDigestOfConcatenation) {
  // One digest object takes every piece in order, and empty pieces must not change its state.
  crypto::Sha256 digest;
  std::string whole;
  for (const auto& piece : GetParam().pieces) {
    digest.update(piece);
    whole += piece;
  }
  EXPECT_EQ(digest.hex_digest(), GetParam().expected);
  EXPECT_EQ(crypto::sha256_hex(whole), GetParam().expected);
}

// The last message has 56 bytes: its padding no longer fits into the first 64-byte block, so a
// second block is needed.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    ::testing::Values(
        Case{{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{{"", ""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Case{{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Case{{"abcdbcdecdefdefgefghfghighijhi", "jkijkljklmklmnlmnomnopnopq"},
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}));

}  // namespace
