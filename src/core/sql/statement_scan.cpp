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

// A byte that continues an identifier: letters, digits, '_', '$' and every
// byte of a character beyond ASCII.
bool identifier_continue(char c) { return identifier_byte(c) || c == '$'; }

bool is_mysql(const ScanRules& rules) { return rules.dialect == Dialect::mysql; }
bool has_dollar_quotes(const ScanRules& rules) {
  return rules.dialect == Dialect::generic || rules.dialect == Dialect::postgresql;
}

// `escapes`: a backslash takes the next character as it is (MySQL texts,
// PostgreSQL's E'...'). The strict rules refuse every backslash; so do the
// lenient ones in a MySQL text, whose reading hangs on the server's mode.
std::size_t quoted_end(std::string_view s, std::size_t at, const ScanRules& rules, bool escapes, bool& refused) {
  const char q = s[at];
  const char close = q == '[' ? ']' : q;
  std::size_t last_pair = npos;
  for (std::size_t j = at + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && (rules.strict || (escapes && is_mysql(rules)))) {
      refused = true;
      return npos;
    }
    if (s[j] == '\\' && escapes) {
      ++j;
      continue;
    }
    if (s[j] != close) continue;
    if (q != '[' && j + 1 < s.size() && s[j + 1] == q) {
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
  // "/*!..." and "/*M!..." hold code that MySQL and MariaDB run
  const bool executable = s.substr(at + 2, 1) == "!" || s.substr(at + 2, 2) == "M!";
  if (rules.strict) {
    const bool hint = s.substr(at + 2, 1) == "+";
    if (executable || hint || close == npos || s.substr(at + 2, close - at - 2).find("/*") != npos) {
      refused = true;
      return npos;
    }
  } else if (executable && is_mysql(rules)) {
    return npos;
  }
  return close == npos ? npos : close + 2;
}

std::size_t line_comment_end(std::string_view s, std::size_t at, const ScanRules& rules) {
  const std::size_t end = rules.dialect == Dialect::postgresql ? s.find_first_of("\n\r", at) : s.find('\n', at);
  return end == npos ? s.size() : end + 1;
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
    // MySQL reads "--" as a comment only before a blank or a control character
    const auto after = static_cast<unsigned char>(at + 2 < s.size() ? s[at + 2] : '\0');
    if (is_mysql(rules) && after > 0x20 && after != 0x7f) return npos;
    kind = Region::line_comment;
    return line_comment_end(s, at + 2, rules);
  }
  if (c == '#' && is_mysql(rules)) {
    kind = Region::line_comment;
    return line_comment_end(s, at + 1, rules);
  }
  if (c == '/' && next == '*') {
    kind = Region::block_comment;
    return block_comment_end(s, at, rules, refused);
  }
  const bool backticks = rules.backtick_quotes || is_mysql(rules) || rules.dialect == Dialect::sqlite;
  if (c == '\'' || c == '"' || (c == '`' && backticks) || (c == '[' && rules.dialect == Dialect::sqlite)) {
    kind = Region::quoted;
    // PostgreSQL: E'...' (the E a token of its own) takes backslash escapes
    const bool e_string = c == '\'' && has_dollar_quotes(rules) && at >= 1 && (s[at - 1] == 'E' || s[at - 1] == 'e') &&
                          (at < 2 || !identifier_continue(s[at - 2]));
    const bool escapes = (is_mysql(rules) && c != '`') || e_string;
    return quoted_end(s, at, rules, escapes, refused);
  }
  if (c == '$' && has_dollar_quotes(rules)) {
    kind = Region::dollar_quoted;
    return dollar_end(s, at, rules, refused);
  }
  return npos;
}

std::size_t code_end(std::string_view s, std::size_t at, const ScanRules&) {
  const std::size_t n = s.size();
  const char c = s[at];
  std::size_t j = at + 1;
  if (ascii_letter(c) || static_cast<unsigned char>(c) >= 0x80) {
    // an identifier or keyword: a '$' in it is one of its letters
    while (j < n && identifier_continue(s[j])) ++j;
  } else if (ascii_digit(c) || (c == '$' && j < n && ascii_digit(s[j]))) {
    while (j < n && ascii_digit(s[j])) ++j;  // a number, or a "$1" parameter
  }
  return j;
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
