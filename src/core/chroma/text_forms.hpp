// Text forms the Chroma back end writes and reads: Python's repr of a float
// (what the host's JSON writer puts in stored metadata), JSON string escaping
// with every character outside printable ASCII escaped, and the reading of a
// local ISO date-time as seconds since the epoch (range filters take numbers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core::chroma {

// repr(float): the shortest digits that read back to the same number, fixed
// notation for decimal exponents from -4 to 15 (with ".0" after a whole
// number), else "1e+16" / "1e-05"; "NaN", "Infinity", "-Infinity" for the
// non-finite values (the host JSON writer's tokens).
void append_float_repr(std::string& out, double value);

// Appends one code point inside a JSON string: the quotation mark and the
// backslash escaped, \b \f \n \r \t, every other character outside space to
// tilde as \uXXXX (lower-case hex), a code point past U+FFFF as a surrogate
// pair.
inline void append_json_char(std::string& out, std::uint32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  if (cp >= 0x20 && cp < 0x7f) {
    if (cp == '"' || cp == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  switch (cp) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  auto unit = [&](std::uint32_t u) {
    char buf[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
    out.append(buf, 6);
  };
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    unit(0xD800 | (cp >> 10));
    unit(0xDC00 | (cp & 0x3FF));
  } else {
    unit(cp);
  }
}

// Seconds since the Unix epoch of a text of exactly the shape
// YYYY-MM-DDTHH:MM:SS with an optional fraction (".5", at most microseconds
// kept), read as a wall-clock time of the host's time zone. Nothing for any
// other text, or for a date or time that does not exist (month 13, 30
// February, second 60).
std::optional<double> local_iso_datetime_seconds(std::string_view text);

}  // namespace vorn::core::chroma
