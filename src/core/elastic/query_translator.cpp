#include "core/elastic/query_translator.hpp"

#include <array>
#include <utility>

namespace vorn::core::elastic {
namespace {

[[noreturn]] void fail(ErrorKind kind, const std::string& message) { throw TranslationError(kind, message); }

Value one(std::string key, Value value) {
  Value::Object obj;
  obj.emplace_back(std::move(key), std::move(value));
  return Value(std::move(obj));
}

const std::string& name_of(const FieldNamer& name, const std::string& key, const Value& value, std::string& out) {
  out = name ? name(key, value) : keyword_field(key, value);
  return out;
}

// The upper-case member name used by the list messages ("Operator IN ...").
const char* member_name(FilterOperator op) {
  switch (op) {
    case FilterOperator::In:
      return "IN";
    case FilterOperator::Nin:
      return "NIN";
    case FilterOperator::Any:
      return "ANY";
    case FilterOperator::All:
      return "ALL";
    default:
      return "";
  }
}

void require_list(const Value& value, FilterOperator op) {
  if (!value.is_array())
    fail(ErrorKind::Type, std::string("Operator ") + member_name(op) + " requires list value, got " + kind_name(value));
}

const char* range_bound(FilterOperator op) {
  switch (op) {
    case FilterOperator::Gt:
      return "gt";
    case FilterOperator::Lt:
      return "lt";
    case FilterOperator::Gte:
      return "gte";
    default:
      return "lte";
  }
}

Value negated(Value query) {
  BoolParts parts;
  parts.must_not.push_back(std::move(query));
  return bool_query(std::move(parts));
}

// --- the operator table --------------------------------------------------------------
using Rule = Value (*)(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name);

Value comparison_rule(const std::string& k, const Value& v, FilterOperator op, const FieldNamer& n) {
  return comparison_query(k, v, op, n);
}
Value array_rule(const std::string& k, const Value& v, FilterOperator op, const FieldNamer& n) {
  return array_query(k, v, op, n);
}
Value text_rule(const std::string& k, const Value& v, FilterOperator, const FieldNamer&) {
  return text_contains_query(k, v);
}
Value exists_rule(const std::string& k, const Value&, FilterOperator, const FieldNamer&) { return exists_query(k); }
Value fuzzy_rule(const std::string& k, const Value& v, FilterOperator, const FieldNamer&) {
  return fuzzy_clause_query(k, v);
}

// One rule per operator, in the order of FilterOperator.
constexpr std::array<Rule, kFilterOperatorCount> kRules{
    comparison_rule, comparison_rule, comparison_rule, comparison_rule, comparison_rule,
    comparison_rule,  // == != > < >= <=
    array_rule,      array_rule,      array_rule,      array_rule,      array_rule,  // in nin any all array_contains
    text_rule,       exists_rule,     fuzzy_rule,
};

}  // namespace

std::string kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "NoneType";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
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

std::string keyword_field(const std::string& key, const Value& value) {
  return value.is_string() ? key + ".keyword" : key;
}

Value term_query(const std::string& field, Value value) { return one("term", one(field, std::move(value))); }
Value terms_query(const std::string& field, Value values) { return one("terms", one(field, std::move(values))); }
Value range_query(const std::string& field, const char* bound, Value value) {
  return one("range", one(field, one(bound, std::move(value))));
}
Value match_query(const std::string& field, Value value, const std::string& op) {
  Value::Object body;
  body.emplace_back("query", std::move(value));
  body.emplace_back("operator", Value(op));
  return one("match", one(field, Value(std::move(body))));
}
Value fuzzy_query(const std::string& field, Value value) {
  Value::Object body;
  body.emplace_back("query", std::move(value));
  body.emplace_back("fuzziness", Value("AUTO"));
  return one("match", one(field, Value(std::move(body))));
}
Value exists_query(const std::string& field) { return one("exists", one("field", Value(field))); }
Value ids_query(Value values) { return one("ids", one("values", std::move(values))); }

Value bool_query(BoolParts parts) {
  Value::Object body;
  auto add = [&body](const char* name, std::vector<Value>& list) {
    if (!list.empty()) body.emplace_back(name, Value(Value::Array(std::make_move_iterator(list.begin()),
                                                                  std::make_move_iterator(list.end()))));
  };
  add("must", parts.must);
  add("should", parts.should);
  add("must_not", parts.must_not);
  add("filter", parts.filter);
  if (parts.minimum_should_match)
    body.emplace_back("minimum_should_match", Value(static_cast<std::int64_t>(*parts.minimum_should_match)));
  return one("bool", Value(std::move(body)));
}

Value comparison_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name) {
  std::string field;
  switch (op) {
    case FilterOperator::Eq:
      return term_query(name_of(name, key, value, field), value);
    case FilterOperator::Ne:
      return negated(term_query(name_of(name, key, value, field), value));
    case FilterOperator::Gt:
    case FilterOperator::Lt:
    case FilterOperator::Gte:
    case FilterOperator::Lte:
      // a boolean counts as an integer
      if (!value.is_number() && !value.is_string() && !value.is_bool())
        fail(ErrorKind::Type, "Operator " + std::string(symbol(op)) + " requires numeric or string value, got " +
                                  kind_name(value));
      return range_query(key, range_bound(op), value);
    default:
      fail(ErrorKind::Value, "Unexpected operator in comparison: " + std::string(symbol(op)));
  }
}

Value array_query(const std::string& key, const Value& value, FilterOperator op, const FieldNamer& name) {
  std::string field;
  // IN, NIN and ANY address the field their first element picks; an empty
  // list picks it for the empty text (the keyword sub-field).
  auto list_field = [&]() -> const std::string& {
    const auto& items = value.as_array();
    return name_of(name, key, items.empty() ? Value("") : items.front(), field);
  };
  switch (op) {
    case FilterOperator::In:
    case FilterOperator::Any:
      require_list(value, op);
      return terms_query(list_field(), value);
    case FilterOperator::Nin:
      require_list(value, op);
      return negated(terms_query(list_field(), value));
    case FilterOperator::ArrayContains:
      return term_query(name_of(name, key, value, field), value);
    case FilterOperator::All: {
      require_list(value, op);
      BoolParts parts;
      for (const Value& item : value.as_array()) parts.must.push_back(term_query(name_of(name, key, item, field), item));
      return bool_query(std::move(parts));
    }
    default:
      fail(ErrorKind::Value, "Unexpected operator in array query: " + std::string(symbol(op)));
  }
}

Value text_contains_query(const std::string& key, const Value& value) {
  if (!value.is_string())
    fail(ErrorKind::Type, "TEXT_CONTAINS operator requires string value, got " + kind_name(value));
  return match_query(key, value, "and");
}

Value fuzzy_clause_query(const std::string& key, const Value& value) {
  if (!value.is_string()) fail(ErrorKind::Type, "FUZZY operator requires string value, got " + kind_name(value));
  return fuzzy_query(key, value);
}

Value id_query(const Value& value, FilterOperator op) {
  switch (op) {
    case FilterOperator::Exists:
      return exists_query(kDocumentIdField);
    case FilterOperator::Eq:
    case FilterOperator::ArrayContains:
      return ids_query(Value(Value::Array{value}));
    case FilterOperator::Ne:
      return negated(ids_query(Value(Value::Array{value})));
    case FilterOperator::In:
    case FilterOperator::Any:
      require_list(value, op);
      return ids_query(value);
    case FilterOperator::Nin:
      require_list(value, op);
      return negated(ids_query(value));
    case FilterOperator::All: {
      require_list(value, op);
      BoolParts parts;
      for (const Value& item : value.as_array()) parts.must.push_back(ids_query(Value(Value::Array{item})));
      return bool_query(std::move(parts));
    }
    default:
      // Document ids match exactly only: the engines refuse ranges, and
      // analysed or fuzzy matching does not apply to them.
      fail(ErrorKind::NotImplemented,
           "Operator " + std::string(symbol(op)) + " is not supported on the \"id\" field; ids match exactly only");
  }
}

Value clause_query(const FilterClause& clause, const Settings& settings) {
  const FilterOperator op = clause.op;
  if (op != FilterOperator::Exists && clause.value.is_null())
    fail(ErrorKind::Value, "Filter value cannot be None for operator " + std::string(symbol(op)));
  if (clause.key == kIdKey) return id_query(clause.value, op);
  const std::string& key = clause.key == kContentKey ? settings.query_field : clause.key;
  return kRules[static_cast<std::size_t>(op)](key, clause.value, op, settings.field_name);
}

Value combine(FilterCondition condition, std::vector<Value> children) {
  std::erase_if(children, [](const Value& v) { return v.is_null(); });
  if (children.empty()) return Value();
  BoolParts parts;
  switch (condition) {
    case FilterCondition::And:
      if (children.size() == 1) return std::move(children.front());
      parts.must = std::move(children);
      break;
    case FilterCondition::Or:
      if (children.size() == 1) return std::move(children.front());
      parts.should = std::move(children);
      parts.minimum_should_match = 1;
      break;
    case FilterCondition::Not:
      if (children.size() != 1)
        fail(ErrorKind::Value, "NOT condition must have exactly one filter, got " + std::to_string(children.size()));
      parts.must_not = std::move(children);
      break;
  }
  return bool_query(std::move(parts));
}

Value translate(const FilterTree& tree, const Settings& settings) {
  std::vector<Value> children;
  children.reserve(tree.children.size());
  for (const FilterNode& child : tree.children)
    children.push_back(child.is_clause() ? clause_query(child.clause(), settings) : translate(child.tree(), settings));
  return combine(tree.condition, std::move(children));
}

}  // namespace vorn::core::elastic
