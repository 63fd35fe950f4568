/*
 * Turns a tree of filter clauses into the text of a Milvus boolean expression. translate() hands
 * the tree to group(), which recurses into subtrees and sends each leaf to clause(); that resolves
 * the key with field_path() and picks a writer by operator. The writers put values into the text
 * through literal() or escape_like(), so quoting is settled there. Anything that cannot be
 * expressed throws an ExpressionError, which abandons the whole translation rather than dropping a
 * condition. The functions keep no state between calls.
 */
#include "core/milvus/expression.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text/ascii.hpp"

namespace vorn::core::milvus {

namespace {

[[noreturn]] void fail(ErrorKind kind, const std::string& message) { throw ExpressionError(kind, message); }

// Names the value's type as Python does, for error messages; both integer kinds read as "int"
// because the split between them is one of storage.
const char* kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::BigInt: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    case Value::Kind::Array: return "list";
    case Value::Kind::Object: return "dict";
  }
  return "object";
}

// Follows the shape of a Python enum member's repr, for use in messages.
std::string operator_repr(FilterOperator op) {
  return "<FilterOperator." + std::string(member_name(op)) + ": '" + std::string(symbol(op)) + "'>";
}

}  // namespace

std::string_view member_name(FilterOperator op) { return operator_name(op); }

std::string escape(std::string_view text) {
  // Inside a double-quoted literal a bare quote would end the text and a bare backslash would
  // change the character after it.
  return text::backslash_escape(text, [](unsigned char c) { return c == '\\' || c == '"'; });
}

// The text is read twice, first as a quoted literal and then as a LIKE pattern. A wildcard
// therefore gets two backslashes, of which one is left for the pattern, and a backslash becomes
// four. A quote matters only to the literal and gets one. For example, 50% becomes 50\\% and a"b
// becomes a\"b.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%' || c == '_') {
      out += "\\\\";
      out.push_back(c);
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_identifier(std::string_view key) { return text::is_ascii_identifier(key); }

// Only the key is lowered, so the words in the list must be in lower case to match; "AND" and
// "and" are then treated alike.
bool is_reserved_word(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : kReservedWords)
    if (lowered == word) return true;
  return false;
}

// Maps a key to the way the expression names it: "metadata.a.b" becomes metadata["a"]["b"], while
// a plain field name stays as it is. A bare name is written without quotes, so it has to be an
// identifier and not a reserved word; path segments are quoted and may hold other characters.
std::string field_path(std::string_view key) {
  constexpr std::string_view prefix = "metadata.";
  if (key == "id" || key == "content") return std::string(key);
  if (key.substr(0, prefix.size()) != prefix) {
    if (is_identifier(key)) {
      if (is_reserved_word(key))
        fail(ErrorKind::Value, "Invalid filter key '" + std::string(key) +
                                   "': it is a reserved word of the filter expression; use a 'metadata.' path.");
      return std::string(key);
    }
    fail(ErrorKind::Value, "Invalid filter key '" + std::string(key) +
                               "': expected a field name (letters, digits, '_') or a 'metadata.' path.");
  }
  std::string out = "metadata";
  std::size_t start = prefix.size();
  // Runs once per segment, the last one being the one with no dot after it. Two dots in a row
  // yield an empty segment, written as [""].
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view segment = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out += "[\"";
    out += escape(segment);
    out += "\"]";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Writes a double as Python's repr does: the shortest digits that read back to the same value, in
// plain form for exponents from -4 to 15 and in scientific form outside that range. It takes the
// digits and exponent from to_chars and places the point itself.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest round-trip form, at most 24 characters for a
  // double, so the buffer is large enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);  // d[.ddd]e[+-]XX
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::atoi(sci.c_str() + e + 1);
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (negative) out.push_back('-');
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const std::string power = std::to_string(std::abs(exponent));
    // The exponent has at least two digits, as in 1e-05.
    if (power.size() < 2) out.push_back('0');
    out.append(power);
    return out;
  }
  if (exponent < 0) {
    out.append("0.");
    // 0.00025 arrives as digits 25 and exponent -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  // The number of digits before the point. 1500 has digits 15 and exponent 3, so it is padded to
  // four digits and ends in ".0", which keeps it a float; 12.5 has digits 125 and is cut after
  // two.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole, std::string::npos);
  }
  return out;
}

// Writes a value as a constant of the expression, lists item by item through this same function,
// so an item that cannot be written refuses the whole list.
std::string literal(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(value.as_int());
    case Value::Kind::BigInt:
      // the engine's integers are 64 bits: a wider one is refused, not cut
      fail(ErrorKind::Value, "Integer value out of the 64-bit range: " + value.big_int_digits());
    case Value::Kind::Float:
      // float_text() would give "nan" or "inf" here, which are words and not numbers in an
      // expression.
      if (!std::isfinite(value.as_float()))
        fail(ErrorKind::Value, "Filter value must be a finite number, got " + float_text(value.as_float()));
      return float_text(value.as_float());
    case Value::Kind::String: {
      std::string out(1, '"');
      out.append(escape(value.as_string()));
      out.push_back('"');
      return out;
    }
    case Value::Kind::Array: return list_literal(value, [](const Value& item) { return literal(item); });
    case Value::Kind::Object: break;
  }
  fail(ErrorKind::Type, std::string("Filter value of type ") + kind_name(value) + " cannot be written in an expression");
}

// A null value discards the symbol: "!=" becomes "is not null" and any other symbol "is null".
// Ordering operators must therefore keep null out before they call this.
std::string equality(const std::string& path, const Value& value, std::string_view symbol) {
  // the engine has no null literal to compare with; it tests nullness, and a
  // JSON key the record lacks counts as null
  if (value.is_null()) return path + (symbol == "!=" ? " is not null" : " is null");
  std::string out = path;
  out.push_back(' ');
  out.append(symbol);
  out.push_back(' ');
  out.append(literal(value));
  return out;
}

std::string comparison(const std::string& path, const Value& value, FilterOperator op) {
  // Without this check equality() would turn "greater than null" into "is null".
  if (value.is_null())
    fail(ErrorKind::Value, "Filter value cannot be None for " + std::string(member_name(op)) + " operator");
  return equality(path, value, symbol(op));
}

// Writes, for example, path in [1, "a"]; an empty list gives empty brackets.
std::string list_operator(const std::string& path, const Value& value, FilterOperator op) {
  if (!value.is_array())
    fail(ErrorKind::Type, "Operator " + std::string(member_name(op)) + " requires list value, got " + kind_name(value));
  std::string out = path;
  out.append(op == FilterOperator::In ? " in [" : " not in [");
  bool first = true;
  for (const Value& item : value.as_array()) {
    if (!first) out.append(", ");
    first = false;
    out.append(literal(item));
  }
  out.push_back(']');
  return out;
}

std::string text_contains(const std::string& path, const Value& value) {
  if (!value.is_string())
    fail(ErrorKind::Type, std::string("TEXT_CONTAINS operator requires string value, got ") + kind_name(value));
  std::string out = path;
  out.append(" like \"%");
  // Only the two outer percent signs act as wildcards; those in the searched text are escaped, so
  // it matches literally.
  out.append(escape_like(value.as_string()));
  out.append("%\"");
  return out;
}

std::string clause(const FilterClause& c) {
  // Resolved before the operator is looked at, so a bad key is reported first even when the
  // operator is unsupported too.
  const std::string path = field_path(c.key);
  const FilterOperator op = c.op;
  switch (op) {
    case FilterOperator::Eq: return equality(path, c.value, "==");
    case FilterOperator::Ne: return equality(path, c.value, "!=");
    case FilterOperator::Gt:
    case FilterOperator::Gte:
    case FilterOperator::Lt:
    case FilterOperator::Lte: return comparison(path, c.value, op);
    case FilterOperator::In:
    case FilterOperator::Nin: return list_operator(path, c.value, op);
    case FilterOperator::TextContains: return text_contains(path, c.value);
    case FilterOperator::ArrayContains: return "json_contains(" + path + ", " + literal(c.value) + ")";
    default: break;
  }
  unsupported(op);
}

// Throws on each path, which is why clause() can end with this call and no return value.
[[noreturn]] void unsupported(FilterOperator op) {
  switch (op) {
    case FilterOperator::Any:
    case FilterOperator::All:
      fail(ErrorKind::NotImplemented, "Operator " + operator_repr(op) +
                                          " is not directly supported by Milvus. Consider using IN operator or "
                                          "alternative filter combinations.");
    case FilterOperator::Fuzzy:
      fail(ErrorKind::NotImplemented,
           "Operator 'fuzzy' is not supported by Milvus. Consider using TEXT_CONTAINS for substring matching or "
           "implement fuzzy logic at the application layer.");
    case FilterOperator::Exists:
      fail(ErrorKind::NotImplemented,
           "Metadata exists filters are not supported by Milvus. Consider filtering on a known metadata key with "
           "EQ/NE, or restructure your data model to avoid path existence checks.");
    default: break;
  }
  fail(ErrorKind::NotImplemented, "Operator " + operator_repr(op) + " not implemented");
}

// The parentheses make NOT cover the whole expression; under AND or OR a lone expression needs no
// wrapping.
std::string single(const std::string& expression, FilterCondition condition) {
  if (condition == FilterCondition::Not) return "not (" + expression + ")";
  return expression;
}

// Wraps each item and the whole, so operator precedence cannot regroup nested conditions: two
// items under AND give ((a == 1) and (b == 2)). The list must not be empty under AND or OR, or the
// result would be "()"; group() returns before that can happen.
std::string combine(const std::vector<std::string>& expressions, FilterCondition condition) {
  if (condition == FilterCondition::Not) {
    if (expressions.size() == 1) return "not (" + expressions[0] + ")";
    fail(ErrorKind::Value, "NOT condition must have exactly one filter, got " + std::to_string(expressions.size()));
  }
  const char* join = condition == FilterCondition::And ? " and " : " or ";
  std::string out = "(";
  bool first = true;
  for (const std::string& e : expressions) {
    if (!first) out += join;
    first = false;
    out += "(" + e + ")";
  }
  return out + ")";
}

std::string group(const FilterTree& tree) {
  std::vector<std::string> items;
  for (const FilterNode& child : tree.children) {
    std::string text = child.is_clause() ? clause(child.clause()) : group(child.tree());
    // A subtree without clauses yields empty text and is left out before the items are counted, so
    // NOT over one clause and one empty group still negates a single filter.
    if (!text.empty()) items.push_back(std::move(text));
  }
  if (items.empty()) return {};
  if (items.size() == 1) return single(items[0], tree.condition);
  return combine(items, tree.condition);
}

std::optional<std::string> translate(const FilterTree& tree) {
  // No children means no filter at all. A tree that holds only empty groups passes this test and
  // yields an empty string instead.
  if (tree.children.empty()) return std::nullopt;
  return group(tree);
}

}  // namespace vorn::core::milvus
