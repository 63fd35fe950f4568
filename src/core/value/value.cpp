#include "core/value/value.hpp"

#include <stdexcept>

namespace vorn::core {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

Value& Value::set(std::string key, Value value) {
  if (is_null()) data_ = Object{};
  if (!is_object()) throw std::logic_error("Value::set on a non-object");
  auto& obj = as_object();
  for (auto& [k, v] : obj)
    if (k == key) return v = std::move(value);
  obj.emplace_back(std::move(key), std::move(value));
  return obj.back().second;
}

}  // namespace vorn::core
