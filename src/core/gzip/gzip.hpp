// One-shot gzip: compression as a single member at level 9, and
// decompression of one or more members with the failures told apart the way
// the interpreter's gzip module tells them apart (not gzip data, a stream
// that ends early, damaged deflate data). No Python headers.
#pragma once

#include <string>
#include <string_view>

namespace vorn::core::gzip {

// The data as one gzip member (level 9, default memory level and strategy).
std::string compress(std::string_view data);

enum class Failure {
  kNone,
  kBadGzip,  // not gzip data, unknown method, CRC or length mismatch
  kEof,      // the stream (or a header) ends before its end marker
  kZlib,     // the deflate data is damaged
};

struct Decompressed {
  std::string data;
  Failure failure = Failure::kNone;
  std::string message;  // the text of the failure, as the gzip module words it
};

// Every member in turn; zero bytes between and after members are skipped and
// empty input gives empty output.
Decompressed decompress(std::string_view data);

}  // namespace vorn::core::gzip
