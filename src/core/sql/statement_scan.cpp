#include "core/sql/statement_scan.hpp"

#include <cstdint>

#include "core/unicode/unicode.hpp"

namespace vorn::core::sql {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of an identifier as the strict rules read it: ASCII letters,
// digits and '_', and every byte of a character beyond ASCII.
bool identifier_byte(char c) { return ascii_letter(c) || ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80; }

// The code point at `at` and its length in bytes (a malformed byte: itself, one byte).
char32_t code_point(std::string_view s, std::size_t at, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[at]);
  const std::size_t need = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 4;
  length = 1;
  if (need == 0) return b;
  if (need == 4 || at + need >= s.size()) return 0xFFFD;
  char32_t cp = need == 1 ? (b & 0x1F) : need == 2 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    if ((c >> 6) != 0x2) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = need + 1;
  return cp;
}

std::size_t quoted_end(std::string_view s, std::size_t at, const ScanRules& rules, bool& refused) {
  const char q = s[at];
  std::size_t last_pair = npos;
  for (std::size_t j = at + 1; j < s.size(); ++j) {
    if (rules.strict && s[j] == '\\') {
      refused = true;
      return npos;
    }
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      last_pair = j++;
      continue;
    }
    return j + 1;
  }
  if (rules.strict) {
    refused = true;
    return npos;
  }
  return last_pair == npos ? npos : last_pair + 1;
}

std::size_t block_comment_end(std::string_view s, std::size_t at, const ScanRules& rules, bool& refused) {
  const std::size_t close = s.find("*/", at + 2);
  if (rules.strict) {
    const bool executable = at + 2 < s.size() && (s[at + 2] == '!' || s[at + 2] == '+');
    if (executable || close == npos || s.substr(at + 2, close - at - 2).find("/*") != npos) {
      refused = true;
      return npos;
    }
  }
  return close == npos ? npos : close + 2;
}

std::size_t dollar_end(std::string_view s, std::size_t at, const ScanRules& rules, bool& refused) {
  const std::size_t n = s.size();
  std::size_t j = at + 1;
  if (rules.strict) {
    if (j >= n || ascii_digit(s[j])) return npos;  // a "$1" parameter, or a last '$'
    while (j < n && identifier_byte(s[j])) ++j;
  } else if (j < n && s[j] != '$') {
    if (!ascii_letter(s[j])) return npos;
    ++j;
    for (std::size_t length = 0; j < n; j += length) {
      const char32_t cp = code_point(s, j, length);
      if (!(cp == '_' || unicode::is_word(cp))) break;
    }
  }
  if (j >= n || s[j] != '$') {
    refused = rules.strict;
    return npos;
  }
  const std::string_view tag = s.substr(at, j - at + 1);
  const std::size_t close = s.find(tag, j + 1);
  if (close == npos) {
    refused = rules.strict;
    return npos;
  }
  return close + tag.size();
}

}  // namespace

namespace detail {

std::size_t region_end(std::string_view s, std::size_t at, const ScanRules& rules, Region& kind, bool& refused) {
  const char c = s[at];
  const char next = at + 1 < s.size() ? s[at + 1] : '\0';
  if (c == '-' && next == '-') {
    kind = Region::line_comment;
    const std::size_t newline = s.find('\n', at + 2);
    return newline == npos ? s.size() : newline + 1;
  }
  if (c == '/' && next == '*') {
    kind = Region::block_comment;
    return block_comment_end(s, at, rules, refused);
  }
  if (c == '\'' || c == '"' || (c == '`' && rules.backtick_quotes)) {
    kind = Region::quoted;
    return quoted_end(s, at, rules, refused);
  }
  if (c == '$') {
    kind = Region::dollar_quoted;
    return dollar_end(s, at, rules, refused);
  }
  return npos;
}

}  // namespace detail

std::optional<std::string> blank_regions(std::string_view sql, const ScanRules& rules) {
  std::string out;
  out.reserve(sql.size());
  const bool done = scan_statement(
      sql, rules,
      [&](std::string_view code) {
        out.append(code);
        return true;
      },
      [&](Region, std::string_view) {
        out.push_back(' ');
        return true;
      });
  if (!done) return std::nullopt;
  return out;
}

}  // namespace vorn::core::sql
