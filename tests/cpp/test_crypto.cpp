/*
 * Checks authenticated encryption, nonce generation, base64 and a small JSON writer against
 * published vectors, Python's behaviour and each other. Hex and base64 helpers turn the text
 * tables into bytes, and parameterised suites run one check per row. Beyond the tables, the tests
 * share one cipher object between threads, fork the process to compare nonces, and switch the
 * base64 kernel through a global setting that has to be put back after use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/base64.hpp"
#include "core/crypto/json_pair.hpp"

namespace crypto = vorn::core::crypto;
namespace b64 = vorn::core::crypto::base64;

namespace {

// Reads two digits at a time, so "feff" gives the bytes fe and ff. An odd last digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The decoder writes into a buffer sized for the longest possible result, which is then cut to the
// size it reports. Bytes come back even when decoding failed, so callers that care must pass
// `result` and check ok().
std::string decode(std::string_view text, b64::Decoded* result = nullptr) {
  std::string out(b64::max_decoded_length(text.size()), '\0');
  b64::Decoded d = b64::decode(text, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result) *result = d;
  out.resize(d.size);
  return out;
}

// --- AES-256-GCM known answers (the published GCM test cases 13 to 16) --

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* sealed;  // ciphertext | tag
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const GcmVector& v, std::ostream* os) { *os << v.name; }

// 64 hex digits give the 32 bytes an AES-256 key needs. The stored-form and thread tests below use
// this key too.
constexpr const char* kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// 128 hex digits, so 64 bytes or exactly four AES blocks.
constexpr const char* kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";

class AesGcmKnownAnswer : public ::testing::TestWithParam<GcmVector> {};

TEST_P(AesGcmKnownAnswer, SealsAndOpens) {
  const GcmVector& v = GetParam();
  auto key = hex(v.key), nonce = hex(v.nonce), plain = hex(v.plaintext), aad = hex(v.aad), expected = hex(v.sealed);
  crypto::AesGcm gcm(key.data());
  // seal writes the ciphertext followed by the tag into one buffer, so the room needed is the
  // plaintext length plus the tag, even for an empty plaintext.
  std::vector<std::uint8_t> sealed(plain.size() + crypto::kTagLength);
  gcm.seal(nonce.data(), nonce.size(), plain.data(), plain.size(), aad.data(), aad.size(), sealed.data());
  EXPECT_EQ(sealed, expected);

  std::vector<std::uint8_t> opened(plain.size());
  // Opens the published bytes, not the output of seal above, so the two directions are checked
  // independently. The assertion stops the test here because `opened` means nothing after a
  // refusal.
  ASSERT_TRUE(gcm.open(nonce.data(), nonce.size(), expected.data(), expected.size(), aad.data(), aad.size(),
                       opened.data()));
  EXPECT_EQ(opened, plain);
  // every altered byte (ciphertext or tag) is refused, and so is other associated data
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Starts from a fresh copy each round, so exactly one bit differs. In the "empty" row all 16
    // rounds hit the tag, as there is no ciphertext.
    auto altered = expected;
    altered[i] ^= 0x01;
    EXPECT_FALSE(gcm.open(nonce.data(), nonce.size(), altered.data(), altered.size(), aad.data(), aad.size(),
                          opened.data()))
        << "byte " << i;
  }
  // One byte that matches no row's associated data, so the rows without any are covered as well.
  const std::uint8_t other_aad[] = {1};
  EXPECT_FALSE(gcm.open(nonce.data(), nonce.size(), expected.data(), expected.size(), other_aad, 1, opened.data()));
}

// The rows cover no data, one block, four whole blocks, and 60 bytes with 20 bytes of associated
// data, where the last block is only partly filled. The closing lambda turns row names into test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vectors, AesGcmKnownAnswer,
    ::testing::Values(
        GcmVector{"empty", "0000000000000000000000000000000000000000000000000000000000000000",
                  "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmVector{"zero_block", "0000000000000000000000000000000000000000000000000000000000000000",
                  "000000000000000000000000", "00000000000000000000000000000000", "",
                  "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        GcmVector{"four_blocks", kKey15, "cafebabefacedbaddecaf888", kPlain15, "",
                  "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f6"
                  "1e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
        GcmVector{"with_aad",
                  kKey15, "cafebabefacedbaddecaf888",
                  "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
                  "edf5aa0de657ba637b39",
                  "feedfacedeadbeeffeedfacedeadbeefabaddad2",
                  "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f6"
                  "1e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AesGcmStored, RoundTripsWithFreshNonces) {
  auto key = hex(kKey15);
  crypto::AesGcm gcm(key.data());
  // An empty text, a text with a two-byte UTF-8 character, and one long enough to run through many
  // blocks.
  for (std::string plain : {std::string(), std::string("h\xC3\xA9llo"), std::string(100000, 'x')}) {
    std::string a = gcm.encrypt_to_base64(plain), b = gcm.encrypt_to_base64(plain);
    EXPECT_EQ(a.size(), crypto::AesGcm::stored_length(plain.size()));
    EXPECT_NE(a, b);  // a nonce of its own per call
    std::string raw = decode(a);
    // The stored form is 28 bytes longer than the plaintext: a 12-byte nonce and a 16-byte tag.
    std::string opened(raw.size() - 28, '\0');
    ASSERT_TRUE(gcm.open_stored(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                                reinterpret_cast<std::uint8_t*>(opened.data())));
    EXPECT_EQ(opened, plain);
  }
  // Base64 turns every started group of three bytes into four characters: 28 bytes make ten
  // groups, hence 40.
  EXPECT_EQ(gcm.encrypt_to_base64("").size(), 40u);  // 28 bytes
}

TEST(AesGcmStored, RefusesShortDataAndOtherKeys) {
  auto key = hex(kKey15);
  std::vector<std::uint8_t> other_key(32, 7);
  crypto::AesGcm gcm(key.data()), other(other_key.data());
  std::uint8_t out[64];
  // One byte less than the 28 that even an empty plaintext takes, so there cannot be a whole nonce
  // and tag.
  std::uint8_t short_data[27] = {};
  EXPECT_FALSE(gcm.open_stored(short_data, sizeof short_data, out));
  // The data is well formed and only the key differs, so the refusal has to come from the tag
  // check.
  std::string raw = decode(gcm.encrypt_to_base64("secret"));
  EXPECT_FALSE(other.open_stored(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), out));
}

TEST(AesGcmStored, OneObjectServesManyThreads) {
  auto key = hex(kKey15);
  crypto::AesGcm gcm(key.data());
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The counts are asserted on the
  // main thread after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string plain = "value " + std::to_string(t) + "/" + std::to_string(i);
        std::string raw = decode(gcm.encrypt_to_base64(plain));
        std::string opened(raw.size() - 28, '\0');
        if (!gcm.open_stored(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                             reinterpret_cast<std::uint8_t*>(opened.data())) ||
            opened != plain)
          ++failures[t];
      }
    });
  // All threads must end before the counters are read and before the objects they refer to go out
  // of scope.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Nonces drawn in blocks are each handed out once, and a forked child never
// hands out the nonce its parent hands out next.
TEST(Nonces, FreshPerCallAndAcrossFork) {
  using vorn::core::crypto::fresh_nonce;
  using vorn::core::crypto::kNonceLength;
  // Every nonce is kept and each new one is compared with all earlier ones, so a repeat at any
  // distance is caught.
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {  // more than one block
    std::string n(kNonceLength, '\0');
    fresh_nonce(reinterpret_cast<std::uint8_t*>(n.data()));
    for (const auto& other : seen) ASSERT_NE(n, other);
    seen.push_back(n);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // fork copies the parent's memory, including any part of a nonce block not yet handed out.
  // Unless the generator notices the fork, both processes would go on with the same bytes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t n[kNonceLength];
    fresh_nonce(n);
    // The child's memory is separate after the fork, so its nonce travels back through the pipe.
    const bool ok = write(fds[1], n, sizeof n) == static_cast<ssize_t>(sizeof n);
    // _exit skips exit handlers and stdio flushing, so the child does not run the parent's cleanup
    // or print its buffered test output a second time.
    _exit(ok ? 0 : 1);
  }
  std::string parent(kNonceLength, '\0'), in_child(kNonceLength, '\0');
  fresh_nonce(reinterpret_cast<std::uint8_t*>(parent.data()));
  // Blocks until the child has written, so no other signal between the two is needed.
  ASSERT_EQ(read(fds[0], in_child.data(), kNonceLength), static_cast<ssize_t>(kNonceLength));
  int status = 0;
  // Reaps the child and fetches the exit status that tells whether its write was complete.
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, in_child);
}

// --- base64 ----------------------------------------------------------------

struct B64Case {
  const char* text;
  // A C string, so a row cannot hold a zero byte: the comparison would end there.
  const char* bytes;
};
void PrintTo(const B64Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Rfc4648 : public ::testing::TestWithParam<B64Case> {};

TEST_P(Base64Rfc4648, EncodesAndDecodes) {
  EXPECT_EQ(b64::encode(GetParam().bytes), GetParam().text);
  b64::Decoded d;
  EXPECT_EQ(decode(GetParam().text, &d), GetParam().bytes);
  EXPECT_TRUE(d.ok());
}

// The last row reaches the two symbols the others miss: FB FF BF splits into the six-bit values
// 62, 63, 62, 63, written as +/+/.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc4648,
                         ::testing::Values(B64Case{"", ""}, B64Case{"Zg==", "f"}, B64Case{"Zm8=", "fo"},
                                           B64Case{"Zm9v", "foo"}, B64Case{"Zm9vYg==", "foob"},
                                           B64Case{"Zm9vYmE=", "fooba"}, B64Case{"Zm9vYmFy", "foobar"},
                                           B64Case{"+/+/", "\xFB\xFF\xBF"}));

class Base64Lenient : public ::testing::TestWithParam<B64Case> {};

// As Python's base64.b64decode: characters outside the alphabet are skipped
// and a complete padded group ends the data.
TEST_P(Base64Lenient, DecodesAsPython) {
  b64::Decoded d;
  EXPECT_EQ(decode(GetParam().text, &d), GetParam().bytes);
  EXPECT_TRUE(d.ok());
}

// In "Zg==Zm9v" the padded group ends the data, so only "f" comes out. In "=Zm9v" the pad comes
// before any data, closes nothing and is skipped.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Lenient,
                         ::testing::Values(B64Case{"Zm9v\nYmFy", "foobar"}, B64Case{" Z m 9 v ", "foo"},
                                           B64Case{"Zm9v!YmE=", "fooba"}, B64Case{"Zg==Zm9v", "f"},
                                           B64Case{"Zg===", "f"}, B64Case{"Zm8=Zg==", "fo"},
                                           B64Case{"=Zm9v", "foo"}));

struct B64Failure {
  const char* text;
  const char* message;
};
void PrintTo(const B64Failure& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Refused : public ::testing::TestWithParam<B64Failure> {};

TEST_P(Base64Refused, WithPythonsMessage) {
  b64::Decoded d;
  // The returned bytes are ignored; only the state left in d matters here.
  decode(GetParam().text, &d);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(b64::message(d), GetParam().message);
}

// A single left-over character carries six bits, too few for a byte, so one or five data
// characters get a message of their own. Two or three left over could be completed by padding and
// are reported as such.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Refused,
    ::testing::Values(B64Failure{"Zg", "Incorrect padding"}, B64Failure{"Zm9", "Incorrect padding"},
                      B64Failure{"Zg=", "Incorrect padding"},
                      B64Failure{"Zg=Zm9v", "Incorrect padding"},  // a lone pad does not end the data
                      B64Failure{"Z", "Invalid base64-encoded string: number of data characters (1) cannot be 1 "
                                      "more than a multiple of 4"},
                      B64Failure{"Zm9vY", "Invalid base64-encoded string: number of data characters (5) cannot be "
                                          "1 more than a multiple of 4"}));

// The AVX2 kernels and the portable code agree on every length around the
// 24/32-byte steps, on long data, and on text with characters to skip or
// padding at any place (the vector steps stop there and portable code goes on).
TEST(Base64Kernels, AgreeWithPortableCode) {
  // A fixed seed gives the same engine sequence on each run, so a failing length can be
  // reproduced.
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> byte(0, 255);
  // Holds characters the decoder skips as well as "=", which may end the data early or make it
  // fail.
  const std::string junk = " \n=!\x80-_.";
  // The kernel choice outlives the call, so it is put back before returning; otherwise later
  // decodes would compare the portable code with itself.
  auto run = [](bool portable, const std::string& text, b64::Decoded* d) {
    b64::force_portable_kernel(portable);
    std::string out = decode(text, d);
    b64::force_portable_kernel(false);
    return out;
  };
  // Tries each length up to 199, then steps by 37 from 200 to 681, which keeps the remainders
  // varied without a long run.
  for (std::size_t n = 0; n < 700; n += (n < 200 ? 1 : 37)) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(byte(gen));
    b64::force_portable_kernel(true);
    const std::string portable = b64::encode(data);
    b64::force_portable_kernel(false);
    ASSERT_EQ(b64::encode(data), portable) << n;
    b64::Decoded d1, d2;
    ASSERT_EQ(run(false, portable, &d1), data) << n;
    ASSERT_TRUE(d1.ok());
    // one character to skip or a pad at a random place
    if (portable.empty()) continue;
    std::string bent = portable;
    // The upper bound is the size itself, so the character may also land after the last one.
    bent.insert(std::uniform_int_distribution<std::size_t>(0, bent.size())(gen), 1,
                junk[std::uniform_int_distribution<std::size_t>(0, junk.size() - 1)(gen)]);
    const std::string a = run(false, bent, &d1), b = run(true, bent, &d2);
    ASSERT_EQ(d1.failure, d2.failure) << bent;
    ASSERT_EQ(d1.characters, d2.characters) << bent;
    // After a failure only the kind and the character count have to agree; the bytes written up to
    // then are not compared.
    if (d1.ok()) {
      ASSERT_EQ(a, b) << bent;
    }
  }
}

// --- JSON text of the wrapped forms ----------------------------------------

struct JsonCase {
  const char* value;
  const char* json;  // of {"key_id": value, "data": "abc"}
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.json; }

class JsonPair : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonPair, WritesAsPythonJsonDumps) {
  EXPECT_EQ(crypto::json_pair("key_id", GetParam().value, "data", "abc"), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonPair,
    ::testing::Values(JsonCase{"k1", R"({"key_id": "k1", "data": "abc"})"},
                      JsonCase{"", R"({"key_id": "", "data": "abc"})"},
                      JsonCase{"a/b+c=", R"({"key_id": "a/b+c=", "data": "abc"})"},
                      JsonCase{"q\"b\\", R"({"key_id": "q\"b\\", "data": "abc"})"},
                      JsonCase{"\b\f\n\r\t", R"({"key_id": "\b\f\n\r\t", "data": "abc"})"},
                      JsonCase{"\x01\x1f\x7f~", R"({"key_id": "\u0001\u001f\u007f~", "data": "abc"})"},
                      JsonCase{"\xC3\xA9", R"({"key_id": "\u00e9", "data": "abc"})"},
                      JsonCase{"\xE2\x82\xAC", R"({"key_id": "\u20ac", "data": "abc"})"},
                      JsonCase{"\xF0\x9F\x98\x80", R"({"key_id": "\ud83d\ude00", "data": "abc"})"},
                      JsonCase{"\xED\xA0\x80", R"({"key_id": "\ud800", "data": "abc"})"}));

TEST(JsonPair, LengthOfTheShortestForm) {
  // Two braces, three separators of two characters, and quoted texts of 8, 4, 6 and 5 characters:
  // 2 + 6 + 23 = 31.
  EXPECT_EQ(crypto::json_pair("key_id", "k1", "data", "abc").size(), 31u);
}

}  // namespace
