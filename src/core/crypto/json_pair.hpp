// The JSON text of the key-rotating and envelope ciphertext forms: one object
// of two text members, written as Python's json.dumps writes it by default
// ({"a": "x", "b": "y"}: ", " and ": " separators, every character outside
// printable ASCII escaped as \uXXXX in lower-case hex, surrogate pairs above
// U+FFFF, "/" not escaped), so the text is pure ASCII.
#pragma once

#include <string>
#include <string_view>

namespace vorn::core::crypto {

// Appends `text` (UTF-8; encoded surrogates allowed) as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// {"<name1>": "<value1>", "<name2>": "<value2>"}
std::string json_pair(std::string_view name1, std::string_view value1, std::string_view name2,
                      std::string_view value2);

}  // namespace vorn::core::crypto
