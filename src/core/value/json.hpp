// Compact JSON text of a Value (no spaces, object members in order), as
// json.dumps(value, separators=(",", ":"), ensure_ascii=False) writes it.
#pragma once

#include <string>

#include "core/value/value.hpp"

namespace vorn::core {

std::string to_json(const Value& value);

}  // namespace vorn::core
