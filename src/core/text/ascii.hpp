// ASCII character classes and backslash escaping shared by the engines' query
// translators (each engine's own reserved set decides what is escaped).
#pragma once

#include <string>
#include <string_view>

namespace vorn::core::text {

// Letters, digits and underscore: the characters of a plain field name.
constexpr bool is_ascii_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A letter or underscore: what may start an identifier.
constexpr bool is_ascii_identifier_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// An identifier: a letter or underscore, then word characters.
constexpr bool is_ascii_identifier(std::string_view text) {
  if (text.empty() || !is_ascii_identifier_start(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(1))
    if (!is_ascii_word_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// The text with a backslash before every byte for which `needs_escape` holds.
template <class NeedsEscape>
std::string backslash_escape(std::string_view text, NeedsEscape needs_escape) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (needs_escape(static_cast<unsigned char>(c))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace vorn::core::text
