/*
 * Writes and reads gzip data on top of zlib. Compression reuses one deflate state per thread and
 * produces the whole member in one call. Decompression loops over the members: it parses the
 * header itself, inflates the raw deflate data behind it, then checks the trailer's CRC and length
 * against the bytes that member added. Bad input is reported in the returned struct, next to
 * whatever was decoded before the failure, while a zlib state that cannot be set up throws.
 */
#include "core/gzip/gzip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <zlib.h>

namespace vorn::core::gzip {

namespace {

constexpr const char* kEofMessage = "Compressed file ended before the end-of-stream marker was reached";

std::string repr_bytes(std::string_view b) {
  // b'..' as Python shows a short byte string.
  std::string out = "b'";
  for (unsigned char c : b) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      // Holds the backslash, the x, two hex digits and the terminating zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// Parses one member header at `pos`; returns the offset of the deflate data.
// Sets `out` on failure.
bool read_header(std::string_view d, size_t& pos, Decompressed& out) {
  // The two magic bytes are tested before the length of the fixed header, so a short input such as
  // "PK" is reported as not gzipped instead of as ended early.
  if (d.size() - pos < 2 || static_cast<unsigned char>(d[pos]) != 0x1f ||
      static_cast<unsigned char>(d[pos + 1]) != 0x8b) {
    out.failure = Failure::kBadGzip;
    out.message = "Not a gzipped file (" + repr_bytes(d.substr(pos, 2)) + ")";
    return false;
  }
  // The subtraction cannot wrap: pos moves forward only after a check that the bytes are there, so
  // it stays at or below d.size().
  auto need = [&](size_t n) {
    if (d.size() - pos < n) {
      out.failure = Failure::kEof;
      out.message = kEofMessage;
      return false;
    }
    return true;
  };
  if (!need(10)) return false;
  const unsigned char method = static_cast<unsigned char>(d[pos + 2]);
  const unsigned char flags = static_cast<unsigned char>(d[pos + 3]);
  if (method != 8) {
    out.failure = Failure::kBadGzip;
    out.message = "Unknown compression method";
    return false;
  }
  pos += 10;
  if (flags & 4) {  // FEXTRA
    if (!need(2)) return false;
    // Low byte first: the bytes 05 01 give 5 + 256 = 261 bytes of extra field to step over.
    const size_t len = static_cast<unsigned char>(d[pos]) | (static_cast<size_t>(static_cast<unsigned char>(d[pos + 1])) << 8);
    pos += 2;
    if (!need(len)) return false;
    pos += len;
  }
  // The optional fields are laid out in a fixed order (extra, name, comment, header CRC), so the
  // tests have to run in this order for pos to end on the deflate data.
  for (int bit : {8, 16}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    for (;;) {
      if (!need(1)) return false;
      if (d[pos++] == '\0') break;
    }
  }
  if (flags & 2) {  // FHCRC
    if (!need(2)) return false;
    pos += 2;
  }
  return true;
}

}  // namespace

namespace {

// One compressor per thread, reset between members: a new one costs more
// than a small member's compression (its window and hash tables, about
// 256 KiB, allocated and cleared), and a reset one gives the same bytes.
struct Compressor {
  z_stream zs{};
  bool ready = false;
  ~Compressor() {
    if (ready) deflateEnd(&zs);
  }
  // Gives a stream ready for a new member. A failed reset falls through to a fresh set-up, and
  // ready is cleared first so that the destructor does not end the same state twice if that set-up
  // throws.
  z_stream& stream() {
    if (ready) {
      if (deflateReset(&zs) == Z_OK) return zs;
      deflateEnd(&zs);
      ready = false;
    }
    zs = z_stream{};
    // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    ready = true;
    return zs;
  }
};

}  // namespace

std::string compress(std::string_view data) {
  thread_local Compressor compressor;
  z_stream& zs = compressor.stream();
  std::string out;
  // deflateBound gives the worst-case size for this stream's settings, which is what lets a single
  // Z_FINISH call reach the end of the stream. The string is cut to the real size afterwards.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  out.resize(produced);
  return out;
}

Decompressed decompress(std::string_view d) {
  Decompressed out;
  size_t pos = 0;
  while (pos < d.size()) {
    if (!read_header(d, pos, out)) return out;
    z_stream zs{};
    // Negative window bits mean raw deflate data, since the header was read above and the trailer
    // is checked below.
    if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
    // Members are appended to one string, and the trailer covers only its own member, so the place
    // where this one begins is kept.
    const size_t start = out.data.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data() + pos));
    zs.avail_in = static_cast<uInt>(d.size() - pos);
    int rc = Z_OK;
    char buf[65536];
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.data.append(buf, sizeof buf - zs.avail_out);
      if (rc == Z_STREAM_END) break;
      // Input is used up and the buffer was not filled, so nothing more can come. A full buffer
      // goes round again even without input left, as inflate may still hold output.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
        inflateEnd(&zs);
        out.failure = Failure::kEof;
        out.message = kEofMessage;
        return out;
      }
      if (rc != Z_OK) {
        out.failure = Failure::kZlib;
        out.message = "Error " + std::to_string(rc) + " while decompressing data: " + (zs.msg ? zs.msg : "unknown error");
        inflateEnd(&zs);
        return out;
      }
    }
    // total_in counts only what inflate consumed, so pos lands on the trailer although the stream
    // was offered the rest of the input.
    pos += zs.total_in;
    inflateEnd(&zs);
    if (d.size() - pos < 8) {
      out.failure = Failure::kEof;
      out.message = kEofMessage;
      return out;
    }
    auto le32 = [&](size_t at) {
      std::uint32_t v = 0;
      // Goes from the highest byte down because the number is stored low byte first: 01 02 00 00
      // gives 513.
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
      return v;
    };
    const std::uint32_t crc = le32(pos), length = le32(pos + 4);
    pos += 8;
    const std::string_view member(out.data.data() + start, out.data.size() - start);
    uLong actual = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < member.size();) {
      // crc32 takes a 32-bit length, so a large member is fed in pieces of at most 1 GiB.
      const uInt n = static_cast<uInt>(std::min<size_t>(member.size() - off, 1u << 30));
      actual = crc32(actual, reinterpret_cast<const Bytef*>(member.data() + off), n);
      off += n;
    }
    if (crc != static_cast<std::uint32_t>(actual)) {
      out.failure = Failure::kBadGzip;
      out.message = "CRC check failed";
      return out;
    }
    // The trailer holds the length modulo 2^32, hence the cast: a member of 2^32 + 5 bytes carries
    // a 5.
    if (length != static_cast<std::uint32_t>(member.size())) {
      out.failure = Failure::kBadGzip;
      out.message = "Incorrect length of data produced";
      return out;
    }
    while (pos < d.size() && d[pos] == '\0') ++pos;
  }
  return out;
}

}  // namespace vorn::core::gzip
