// Character data for word splitting and lower-casing, matching the host
// interpreter's `str.lower()` and the `\w` class of its `re` module. The
// tables are generated (scripts/gen_unicode_tables.py); no ICU.
#pragma once

#include <string>
#include <string_view>

namespace vorn::core::unicode {

// The Unicode version the tables were generated from.
const char* version();

// A word character: a letter, a character with a numeric type, or "_".
bool is_word(char32_t cp);

// Full default lower-casing (one code point may become several), including
// the final-sigma rule, appended to `out`.
void append_lower(std::u32string_view text, std::u32string& out);
std::u32string to_lower(std::u32string_view text);

}  // namespace vorn::core::unicode
