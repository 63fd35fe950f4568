/*
 * Implements keyed access to object values and the Python-style names and number texts used for
 * output. Objects are vectors of pairs, so lookup and update are linear searches that stop at the
 * first match.
 */
#include "core/value/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace vorn::core {

const Value* Value::find(std::string_view key) const {
  // The returned pointer refers into the object's vector, so adding a member may invalidate it.
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

Value& Value::set(std::string key, Value value) {
  // Must precede the object check, so that a default-constructed Value can be filled directly.
  if (is_null()) data_ = Object{};
  if (!is_object()) throw std::logic_error("Value::set on a non-object");
  auto& obj = as_object();
  for (auto& [k, v] : obj)
    if (k == key) return v = std::move(value);
  obj.emplace_back(std::move(key), std::move(value));
  return obj.back().second;
}

std::string python_type_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "NoneType";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
    case Value::Kind::BigInt:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "str";
    case Value::Kind::Array:
      return "list";
    case Value::Kind::Object:
      return "dict";
  }
  return "object";
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Minus zero compares equal to zero, so only the sign bit tells them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // the shortest round-trip digits and the decimal exponent
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits(sci.substr(0, e_pos));
  // A single digit, as in "1e+16", has no point to remove.
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // With digits "25" and exponent 3, int_len is 4, so two zeros are added: "2500.0". Digits
      // "12345" with the same exponent split into "1234.5".
      if (digits.size() <= int_len) {
        out.append(digits).append(int_len - digits.size(), '0').append(".0");
      } else {
        out.append(digits, 0, int_len).append(1, '.').append(digits, int_len);
      }
    } else {
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
      out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    }
    return out;
  }
  out.append(digits, 0, 1);
  if (digits.size() > 1) out.append(1, '.').append(digits, 1);
  out.append(exponent < 0 ? "e-" : "e+");
  const std::string exp_digits = std::to_string(std::abs(exponent));
  // Pads the exponent to two digits: 1e-5 gives "1e-05", while 1.5e300 keeps its three.
  if (exp_digits.size() < 2) out.push_back('0');
  out.append(exp_digits);
  return out;
}

}  // namespace vorn::core
