/*
 * Builds a two-member JSON object as pure ASCII text. json_pair writes the punctuation and passes
 * names and values alike through append_json_string, which copies printable ASCII, uses short
 * escapes where JSON has them, and decodes everything else to code points for append_u_escape.
 */
#include "core/crypto/json_pair.hpp"

#include <cstdint>

namespace vorn::core::crypto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits, so `unit` must fit 16 bits; higher bits would be lost.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    // The text comes from the interpreter: well-formed UTF-8 (lone
    // surrogates encoded like other code points).
    std::uint32_t cp;
    // Each length test keeps the reads of p[1] to p[3] inside the text.
    if (c >= 0xF0 && end - p >= 4) {
      cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      p += 4;
    } else if (c >= 0xE0 && end - p >= 3) {
      cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else if (c >= 0xC0 && end - p >= 2) {
      cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else {
      cp = 0xFFFD;  // not reached for interpreter texts
      ++p;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 | (cp >> 10));
      append_u_escape(out, 0xDC00 | (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

std::string json_pair(std::string_view name1, std::string_view value1, std::string_view name2,
                      std::string_view value2) {
  std::string out;
  // The 16 covers two braces, eight quotes and three two-character separators, so the size is
  // exact when nothing is escaped; escapes make the string grow.
  out.reserve(name1.size() + value1.size() + name2.size() + value2.size() + 16);
  out += '{';
  append_json_string(out, name1);
  out += ": ";
  append_json_string(out, value1);
  out += ", ";
  append_json_string(out, name2);
  out += ": ";
  append_json_string(out, value2);
  out += '}';
  return out;
}

}  // namespace vorn::core::crypto
