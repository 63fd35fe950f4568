// A lexical scan of SQL text: which parts are code and which are regions the
// engines do not read as code (comments, quoted literals and identifiers,
// dollar-quoted bodies). Callers screening raw SQL apply their own rules to
// the pieces; the scan itself only knows where each region begins and ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core::sql {

enum class Region { line_comment, block_comment, quoted, dollar_quoted };

// Whose lexical rules the scan follows. `generic` is the reading shared by
// the engines where they agree ("--" and "/* */" comments, '' and "" quotes,
// dollar-quoted bodies).
// - postgresql: a "--" comment also ends at a carriage return; an E'...'
//   text takes backslash escapes.
// - mysql (and MariaDB): '#' opens a line comment, "--" does only before a
//   blank or control character, "/*!" and "/*M!" comments are code the
//   server runs, backslashes escape in quoted texts, `...` quotes an
//   identifier, and '$' is a letter of identifiers (no dollar quotes).
// - sqlite: `...` and [...] quote identifiers; no dollar quotes.
// In every dialect a '$' inside an identifier ("a$x$") opens nothing.
enum class Dialect { generic, postgresql, mysql, sqlite };

struct ScanRules {
  // Strict: text the engines may read differently is refused rather than
  // guessed: an unclosed quote, comment or dollar body, a backslash inside
  // quotes, a comment opened inside a comment, a "/*!" or "/*+" comment,
  // and a '$' (not a "$1" parameter) that opens no dollar body.
  // Lenient: what does not close is code, one character at a time; a quote
  // that does not close after a doubled quote closes at the last doubled
  // one (the reading of a backtracking pattern).
  bool strict = false;
  // `...` quotes an identifier too (always so for mysql and sqlite).
  bool backtick_quotes = false;
  Dialect dialect = Dialect::generic;
};

// Calls `code(piece)` for each run of code and `region(kind, piece)` for each
// region, in order, the pieces covering the whole text. A callback returning
// false stops the scan. Returns false when the scan was refused (strict
// rules) or stopped, true otherwise. `sql` is UTF-8 (lone surrogates encoded
// as three bytes are taken as characters that are not letters).
template <typename Code, typename OnRegion>
bool scan_statement(std::string_view sql, const ScanRules& rules, Code&& code, OnRegion&& region);

// The text with every region replaced by one space; nullopt when refused.
std::optional<std::string> blank_regions(std::string_view sql, const ScanRules& rules);

namespace detail {
// The end of the region that begins at `at`, or npos when none begins there;
// `refused` is set when the rules refuse the text at `at`.
std::size_t region_end(std::string_view sql, std::size_t at, const ScanRules& rules, Region& kind, bool& refused);
// The end of the code token (an identifier, a number, a "$1" parameter, or
// one byte) that begins at `at`, where no region begins.
std::size_t code_end(std::string_view sql, std::size_t at, const ScanRules& rules);
}  // namespace detail

template <typename Code, typename OnRegion>
bool scan_statement(std::string_view sql, const ScanRules& rules, Code&& code, OnRegion&& region) {
  std::size_t start = 0, i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    Region kind{};
    bool refused = false;
    const std::size_t end = detail::region_end(sql, i, rules, kind, refused);
    if (refused) {
      if (i > start) code(sql.substr(start, i - start));  // what came before is read first
      return false;
    }
    if (end == std::string_view::npos) {
      i = detail::code_end(sql, i, rules);
      continue;
    }
    if (i > start && !code(sql.substr(start, i - start))) return false;
    if (!region(kind, sql.substr(i, end - i))) return false;
    start = i = end;
  }
  if (n > start && !code(sql.substr(start))) return false;
  return true;
}

}  // namespace vorn::core::sql
