// Compact JSON text of a Value (no spaces, object members in order), as
// json.dumps(value, separators=(",", ":"), ensure_ascii=False) writes it.
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace vorn::core {

std::string to_json(const Value& value);

// JSON text as Python's json.dumps writes it with its defaults: ", " and
// ": " as separators, every character outside ASCII as a \u escape
// (surrogate pairs beyond the basic plane), NaN and Infinity for the
// special floats, floats in repr form.
std::string to_python_json(const Value& value);

// Appenders for writers that compose JSON text themselves.
void append_json(std::string& out, const Value& value);
void append_json_string(std::string& out, std::string_view text);
// A double as Python's repr writes it (a whole value keeps ".0").
void append_json_float(std::string& out, double d);

}  // namespace vorn::core
