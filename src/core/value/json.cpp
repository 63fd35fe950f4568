/*
 * Writes a Value tree as JSON by walking it depth first and appending to one string. A single
 * flag, passed down unchanged through the recursion, selects the separators, the string escaping
 * and the float format. The public functions are thin wrappers, and the appending ones leave what
 * the string already holds in place.
 */
#include "core/value/json.hpp"

#include <charconv>
#include <cmath>

namespace vorn::core {
namespace {

// Works on bytes: anything from 0x20 up other than the quote and backslash is copied unchanged, so
// the output is valid UTF-8 only if the input is.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion fits and `ec`
  // needs no check.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Whole values keep a fraction, as Python writes them (1.0, not 1).
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

// --- json.dumps with its defaults ---------------------------------------------------------

void append_hex4(std::string& out, unsigned v) {
  // Writes the low 16 bits only, so larger code points must be split into surrogates first.
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes pass as U+FFFD.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  // At least one byte is consumed on each call, which guarantees that the loop in
  // write_ascii_string ends.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. E2 82 AC gives 0x02, then 0x82, then 0x20AC.
  unsigned cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so it is decoded afresh on the next call: C3 followed by
    // "A" gives U+FFFD and then "A".
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

void write_ascii_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Here `continue` moves on to the next character of the loop, past the range tests below
        // the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // 0x7F is escaped too, although it is ASCII.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
      append_hex4(out, cp);
    } else if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      append_hex4(out, 0xD800 | (v >> 10));
      append_hex4(out, 0xDC00 | (v & 0x3FF));
    } else {
      out.push_back(static_cast<char>(cp));
    }
  }
  out.push_back('"');
}

// One writer for both forms: compact (no spaces, text as is, floats by
// to_chars) or as json.dumps writes with its defaults (`python`).
void write(std::string& out, const Value& v, bool python = false) {
  const char* item_separator = python ? ", " : ",";
  const char* key_separator = python ? ": " : ":";
  // Keys and string values share this writer, so both are escaped alike.
  auto text = [&](std::string_view s) { python ? write_ascii_string(out, s) : write_string(out, s); };
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::BigInt:
      // The digits are copied unquoted and unchecked, so they must already form a valid number.
      out += v.big_int_digits();
      return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      // python_float_repr spells the special values "nan" and "inf", so these go to write_float
      // for the JSON spellings NaN and Infinity.
      if (python && std::isfinite(d)) out += python_float_repr(d);
      else write_float(out, d);
      return;
    }
    case Value::Kind::String:
      text(v.as_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += item_separator;
        first = false;
        write(out, item, python);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Members are written in stored order, and repeated keys are not merged.
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += item_separator;
        first = false;
        text(key);
        out += key_separator;
        write(out, item, python);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string to_python_json(const Value& value) {
  std::string out;
  write(out, value, true);
  return out;
}

std::string to_json(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

void append_json(std::string& out, const Value& value) { write(out, value); }
void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }
void append_json_float(std::string& out, double d) { write_float(out, d); }

}  // namespace vorn::core
