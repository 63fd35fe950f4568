/*
 * Cuts dotted and bracketed keys into pieces and picks a sort type from the last name. split_key
 * parts the column from the path, and parse_json_path turns a path into steps without calling
 * is_valid_json_path, so a caller that wants the check makes it separately. sort_cast_for works
 * from leaf_key alone and does not use the steps.
 */
#include "core/sql/json_path.hpp"

#include <array>
#include <charconv>

#include "core/text/ascii.hpp"

namespace vorn::core::sql {

SplitKey split_key(std::string_view key) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) return {false, std::string(key), {}};
  // Only the first dot splits: "a.b.c" gives column "a" and path "b.c".
  return {true, std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// Looks at characters, not at shape: "a[" passes, and parse_json_path then skips the stray
// bracket.
bool is_valid_json_path(std::string_view path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    const bool ok = text::is_ascii_word_char(c) || c == '.' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return c != '.' && c != '[' && c != ']'; }
}  // namespace

// The last digit is always kept, so "000" gives "0" rather than an empty text.
std::string plain_decimal(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

std::vector<PathStep> parse_json_path(std::string_view path) {
  std::vector<PathStep> steps;
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    // 1. an optional dot and a run of key characters
    std::size_t start = i;
    if (path[start] == '.') ++start;
    std::size_t end = start;
    while (end < n && is_key_char(path[end])) ++end;
    if (end > start) {
      steps.push_back({false, std::string(path.substr(start, end - start)), 0});
      i = end;
      continue;
    }
    if (path[i] == '[') {
      // 2. '[' digits ']'
      std::size_t j = i + 1;
      while (j < n && is_digit(path[j])) ++j;
      if (j > i + 1 && j < n && path[j] == ']') {
        const std::string_view digits = path.substr(i + 1, j - i - 1);
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          steps.push_back({true, std::string(digits), value});
        } else {
          // Digits beyond the 64-bit range, such as 9223372036854775808, become a key without
          // their leading zeros.
          steps.push_back({false, plain_decimal(digits), 0});
        }
        i = j + 1;
        continue;
      }
      // 3. '[' a run of characters other than ']' ']'
      j = i + 1;
      while (j < n && path[j] != ']') ++j;
      // Dots inside brackets belong to the key, so "[a.b]" is one step; "[]" holds nothing and
      // matches no form.
      if (j > i + 1 && j < n) {
        steps.push_back({false, std::string(path.substr(i + 1, j - i - 1)), 0});
        i = j + 1;
        continue;
      }
    }
    // The dot in "a.[0]" ends up here, after which "[0]" is read as an index. This step also
    // guarantees that the loop ends.
    ++i;  // nothing matches here: skip one character
  }
  return steps;
}

std::string leaf_key(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string_view leaf = dot == std::string_view::npos ? path : path.substr(dot + 1);
  const auto bracket = leaf.find('[');
  if (bracket != std::string_view::npos) leaf = leaf.substr(0, bracket);
  auto strip = [](char c) { return c == ']' || c == '"' || c == '\''; };
  while (!leaf.empty() && strip(leaf.front())) leaf.remove_prefix(1);
  while (!leaf.empty() && strip(leaf.back())) leaf.remove_suffix(1);
  return std::string(leaf);
}

// The match is exact and case-sensitive: "metadata.price" sorts as Float, "metadata.Price" as
// Text.
SortCast sort_cast_for(std::string_view path) {
  static constexpr std::array<std::string_view, 5> integers{"access_count", "age", "count", "ttl", "version"};
  static constexpr std::array<std::string_view, 6> floats{"cache_created", "expire_at", "last_used_at",
                                                          "price", "score", "val"};
  const std::string leaf = leaf_key(path);
  for (auto k : integers)
    if (leaf == k) return SortCast::Integer;
  for (auto k : floats)
    if (leaf == k) return SortCast::Float;
  return SortCast::Text;
}

}  // namespace vorn::core::sql
