// A JSON-like value for the native core: what filter values, metadata and
// engine queries are made of. Objects keep insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::core {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;
  // An integer beyond 64 bits, as its decimal digits ("-18446744073709551617").
  // Only conversions asked for it make one (pyrt::Integers::Any); the engine
  // query builders never receive it.
  struct BigInt {
    std::string digits;
    friend bool operator==(const BigInt&, const BigInt&) = default;
  };
  enum class Kind { Null, Bool, Int, Float, String, Array, Object, BigInt };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(BigInt b) : data_(std::move(b)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_big_int() const { return kind() == Kind::BigInt; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Either number kind as a double.
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  const std::string& big_int_digits() const { return std::get<BigInt>(data_).digits; }

  // Object member by key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Adds or replaces an object member (this must be an object or null).
  Value& set(std::string key, Value value);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object, BigInt> data_;
};

// The short Python type name of a value, for messages ("str", "int",
// "float", "bool", "list", "dict", "NoneType").
std::string python_type_name(const Value& value);

// Python's repr of a float: the shortest text that reads back the same,
// positional from 1e-4 to below 1e16 with at least one fraction digit
// ("25.0"), else with an exponent of two or more digits ("1e-05", "1e+16");
// "inf", "-inf", "nan".
std::string python_float_repr(double value);

// The items of an array value as a list literal, "[a, b, c]", each item
// written by `item_text(const Value&)`.
template <typename ItemText>
std::string list_literal(const Value& array, ItemText&& item_text) {
  std::string out = "[";
  bool first = true;
  for (const Value& item : array.as_array()) {
    if (!first) out += ", ";
    first = false;
    out += item_text(item);
  }
  return out + "]";
}

}  // namespace vorn::core
