/*
 * Turns a value into nGQL text by recursion, appending to a single output string. Lists recurse
 * item by item, while an object is first spelled as display text and that text is then quoted like
 * a plain string. Two spellings therefore coexist: NULL and true outside an object, None and True
 * inside one. A refusal at any depth of a list leaves as NoLiteral, and the renderer's placeholder
 * passes it on to its caller.
 */
#include "core/ngql/literal.hpp"

#include <cmath>

namespace vorn::core::ngql {
namespace {

// Python's display text of a value held in an object (dict repr).
void append_display(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "None"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: out += std::to_string(value.as_int()); return;
    // Inside an object a wide integer or a NaN is just part of a text, so both are written here
    // without the refusals of append_literal.
    case Value::Kind::BigInt: out += value.big_int_digits(); return;
    case Value::Kind::Float: out += python_float_repr(value.as_float()); return;
    case Value::Kind::String:
      out += '\'';
      for (char c : value.as_string()) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
      out += '\'';
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, Value(key));
        out += ": ";
        append_display(out, item);
      }
      out += '}';
      return;
    }
  }
}

void append_literal(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "NULL"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(value.as_int()); return;
    case Value::Kind::BigInt:
      // the engine's integers are 64 bits: a wider one is refused, not cut
      throw NoLiteral(
          "Cannot write an nGQL literal: an integer must lie in the signed 64-bit range "
          "(-9223372036854775808 to 9223372036854775807)");
    case Value::Kind::Float: out += float_literal(value.as_float()); return;
    case Value::Kind::String: append_quoted(out, value.as_string()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      std::string shown;
      // Two layers of escaping apply: the display text escapes its single quotes, then
      // append_quoted doubles that backslash. The object {"a": "it's"} is displayed as {'a':
      // 'it\'s'} and written as "{'a': 'it\\'s'}".
      append_display(shown, value);
      append_quoted(out, shown);
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; an escape adds one byte beyond this.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char c : text) {
    // one pass gives the same text as doubling the backslashes first and
    // escaping the quotes after: an escaping backslash is never doubled
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string float_literal(double value) {
  if (!std::isfinite(value))
    throw NoLiteral("Cannot write " + python_float_repr(value) +
                    " into an nGQL statement: NaN and infinity have no literal.");
  return python_float_repr(value);
}

// The text grows in a local string, so what was written before a refusal is dropped with the
// exception.
std::string literal(const Value& value) {
  std::string out;
  append_literal(out, value);
  return out;
}

// The clause number is ignored: the literal itself stands where a parameter reference would.
std::string LiteralRenderer::placeholder(std::size_t, const Value& value) const { return literal(value); }

std::optional<std::string> LiteralRenderer::parameter_name(std::size_t) const { return std::nullopt; }

}  // namespace vorn::core::ngql
