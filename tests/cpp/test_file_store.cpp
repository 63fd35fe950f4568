/*
 * Checks key normalisation, gzip packing and the file helpers that keep writes inside one
 * directory. Normalisation is pure string work driven by a table, and the gzip test damages packed
 * bytes in chosen places to see which failure is reported. The last test uses a real temporary
 * directory as one sequence: directories come first, then links, then files, and each later check
 * relies on what the earlier steps left on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <unistd.h>

#include "core/file_store/file_store.hpp"
#include "core/gzip/gzip.hpp"

namespace fs = vorn::core::file_store;
namespace gz = vorn::core::gzip;

namespace {

struct Normal {
  const char* key;
  const char* normal;
  bool escapes;
};

// GoogleTest finds this overload through the namespace of Normal, so it must stay beside the
// struct. It makes messages show the key instead of raw bytes.
void PrintTo(const Normal& c, std::ostream* os) { *os << '"' << c.key << '"'; }

class NormalizeTest : public ::testing::TestWithParam<Normal> {};

TEST_P(NormalizeTest, FollowsPosixNormpath) {
  const Normal& c = GetParam();
  EXPECT_EQ(fs::normalize(c.key), c.normal);
  // The check runs on the normalised key: "a/../b" contains ".." but reduces to "b" and stays
  // inside.
  EXPECT_EQ(fs::escapes(fs::normalize(c.key)), c.escapes);
}

// In "a/../../b" the first ".." cancels "a" and the second has nothing to cancel, which leaves
// "../b". Exactly two leading slashes are kept, as POSIX allows, while three become one. Absolute
// results count as escaping. Backslashes are ordinary characters, and "..a" is a plain name.
INSTANTIATE_TEST_SUITE_P(Keys, NormalizeTest,
                         ::testing::Values(Normal{"", ".", false}, Normal{"a/b", "a/b", false},
                                           Normal{"a//b/", "a/b", false}, Normal{"./a/./b", "a/b", false},
                                           Normal{"a/../b", "b", false}, Normal{"a/..", ".", false},
                                           Normal{"..", "..", true}, Normal{"../a", "../a", true},
                                           Normal{"a/../../b", "../b", true}, Normal{"../../a", "../../a", true},
                                           Normal{"/a/../..", "/", true}, Normal{"//a", "//a", true},
                                           Normal{"///a", "/a", true}, Normal{"a\\..\\b", "a\\..\\b", false},
                                           Normal{"..a/b..", "..a/b..", false}));

TEST(Gzip, RoundTripsAndTellsFailuresApart) {
  const std::string data(100000, 'x');
  const std::string packed = gz::compress(data);
  ASSERT_LT(packed.size(), data.size());
  EXPECT_EQ(gz::decompress(packed).data, data);
  // Joined gzip members decode to their joined contents, and zero padding after the last one is
  // ignored.
  EXPECT_EQ(gz::decompress(gz::compress("") + gz::compress("ab") + std::string(3, '\0')).data, "ab");
  EXPECT_EQ(gz::decompress("").data, "");

  auto failure = [](const std::string& bytes) { return gz::decompress(bytes).failure; };
  EXPECT_EQ(failure("plain text"), gz::Failure::kBadGzip);
  EXPECT_EQ(gz::decompress("plain text").message, "Not a gzipped file (b'pl')");
  // Drops the 8-byte trailer and two more bytes, so the data ends early.
  EXPECT_EQ(failure(packed.substr(0, packed.size() - 10)), gz::Failure::kEof);
  // Five bytes end within the 10-byte header, but the magic number is intact, so this counts as
  // truncation and not as a bad file.
  EXPECT_EQ(failure(packed.substr(0, 5)), gz::Failure::kEof);
  std::string bad_crc = packed;
  // The trailer holds four CRC bytes and then four length bytes, so the sixth byte from the end
  // lies in the CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_EQ(failure(bad_crc), gz::Failure::kBadGzip);
  std::string damaged = gz::compress("hello hello hello");
  // Byte 10 is the first after the header. With its bits all set, the two type bits read 3, which
  // deflate reserves.
  damaged[10] = '\xff';  // an invalid block type
  EXPECT_EQ(failure(damaged), gz::Failure::kZlib);
}

TEST(FileStore, ParentsStayInsideTheDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/file_store_testXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string ns = root + "/ns", outside = root + "/outside";
  fs::make_dirs(ns);
  fs::make_dirs(outside);
  fs::make_parent_inside(ns, "a/b/c");
  EXPECT_TRUE(fs::exists(ns + "/a/b"));
  ASSERT_EQ(::symlink(outside.c_str(), (ns + "/out").c_str()), 0);
  // A relative target, resolved from the directory of the link, so "in" leads to ns/a.
  ASSERT_EQ(::symlink("a", (ns + "/in").c_str()), 0);
  try {
    fs::make_parent_inside(ns, "out/x/y");
    FAIL() << "a link out of the directory was followed";
  } catch (const fs::FsError& e) {
    EXPECT_EQ(e.err, fs::kEscapes);
  }
  // The refusal must come before anything is created behind the link.
  EXPECT_FALSE(fs::exists(outside + "/x"));
  // A link that stays inside is followed, so in/z appears as a/z.
  fs::make_parent_inside(ns, "in/z/k");
  EXPECT_TRUE(fs::exists(ns + "/a/z"));
  fs::write_new_file(ns + "/f.json", "{}");
  EXPECT_EQ(fs::read_file(ns + "/f.json"), "{}");
  EXPECT_THROW(fs::write_new_file(ns + "/f.json", "{}"), fs::FsError);  // never replaces
  const auto files = fs::walk_files(ns, ".json");
  ASSERT_EQ(files.size(), 1u);
  // Paths are relative to the directory that was walked.
  EXPECT_EQ(files[0], "f.json");
  fs::remove_tree(root);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
