// The operator table of the Elasticsearch-like filter translation, written
// once over any value and query representation: the JSON form
// (query_translator.hpp, tested by GoogleTest) and the binding's, which
// reads the caller's Python values in place and hands each query straight to
// the engine's builders (no converted copy, no JSON in between).
//
// An emitter E supplies:
//   using Val;    using Query;                      (values are read, never copied)
//   ValueKind kind(const Val&);  std::string kind_name(const Val&);
//   std::size_t size(const Val& list);  Val item(const Val& list, std::size_t i);
//   Val empty_text();                                (the value "" for the keyword rule)
//   std::string field_name(const std::string& key, const Val& v);
//   Query term(field, v), terms(field, list), range(field, bound, v),
//         match(field, v), fuzzy(field, v), exists(field), ids(list), ids_of(v),
//         boolean(BoolParts<Query>);
// Errors are TranslationError (query_translator.hpp's kinds and messages).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/filters/translation_error.hpp"

namespace vorn::core::elastic {

using ErrorKind = TranslationErrorKind;
using vorn::core::TranslationError;

enum class ValueKind { Null, Bool, Int, Float, String, List, Other };

// The chunk fields that documents keep elsewhere: "id" lives in _id and
// "content" in the query field.
inline constexpr const char* kIdKey = "id";
inline constexpr const char* kContentKey = "content";
inline constexpr const char* kDocumentIdField = "_id";

template <class Query>
struct BoolParts {
  std::vector<Query> must, should, must_not, filter;
  std::optional<long long> minimum_should_match;
};

namespace rules {

[[noreturn]] inline void fail(ErrorKind kind, const std::string& message) { throw TranslationError(kind, message); }

// The upper-case member name of the list messages ("Operator IN ...").
inline const char* member_name(FilterOperator op) {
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

inline const char* range_bound(FilterOperator op) {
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

template <class E>
void require_list(E& e, const typename E::Val& value, FilterOperator op) {
  if (e.kind(value) != ValueKind::List)
    fail(ErrorKind::Type, std::string("Operator ") + member_name(op) + " requires list value, got " + e.kind_name(value));
}

template <class E>
typename E::Query negated(E& e, typename E::Query query) {
  BoolParts<typename E::Query> parts;
  parts.must_not.push_back(std::move(query));
  return e.boolean(std::move(parts));
}

}  // namespace rules

template <class E>
typename E::Query comparison_query(E& e, const std::string& key, const typename E::Val& value, FilterOperator op) {
  switch (op) {
    case FilterOperator::Eq:
      return e.term(e.field_name(key, value), value);
    case FilterOperator::Ne:
      return rules::negated(e, e.term(e.field_name(key, value), value));
    case FilterOperator::Gt:
    case FilterOperator::Lt:
    case FilterOperator::Gte:
    case FilterOperator::Lte: {
      // a boolean counts as an integer
      const ValueKind k = e.kind(value);
      if (k != ValueKind::Int && k != ValueKind::Float && k != ValueKind::String && k != ValueKind::Bool)
        rules::fail(ErrorKind::Type, "Operator " + std::string(symbol(op)) +
                                         " requires numeric or string value, got " + e.kind_name(value));
      return e.range(key, rules::range_bound(op), value);
    }
    default:
      rules::fail(ErrorKind::Value, "Unexpected operator in comparison: " + std::string(symbol(op)));
  }
}

template <class E>
typename E::Query array_query(E& e, const std::string& key, const typename E::Val& value, FilterOperator op) {
  // IN, NIN and ANY address the field their first element picks; an empty
  // list picks it for the empty text (the keyword sub-field).
  auto list_field = [&] { return e.field_name(key, e.size(value) ? e.item(value, 0) : e.empty_text()); };
  switch (op) {
    case FilterOperator::In:
    case FilterOperator::Any:
      rules::require_list(e, value, op);
      return e.terms(list_field(), value);
    case FilterOperator::Nin:
      rules::require_list(e, value, op);
      return rules::negated(e, e.terms(list_field(), value));
    case FilterOperator::ArrayContains:
      return e.term(e.field_name(key, value), value);
    case FilterOperator::All: {
      rules::require_list(e, value, op);
      BoolParts<typename E::Query> parts;
      const std::size_t n = e.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        auto element = e.item(value, i);
        parts.must.push_back(e.term(e.field_name(key, element), element));
      }
      return e.boolean(std::move(parts));
    }
    default:
      rules::fail(ErrorKind::Value, "Unexpected operator in array query: " + std::string(symbol(op)));
  }
}

template <class E>
typename E::Query text_contains_query(E& e, const std::string& key, const typename E::Val& value) {
  if (e.kind(value) != ValueKind::String)
    rules::fail(ErrorKind::Type, "TEXT_CONTAINS operator requires string value, got " + e.kind_name(value));
  return e.match(key, value);
}

template <class E>
typename E::Query fuzzy_clause_query(E& e, const std::string& key, const typename E::Val& value) {
  if (e.kind(value) != ValueKind::String)
    rules::fail(ErrorKind::Type, "FUZZY operator requires string value, got " + e.kind_name(value));
  return e.fuzzy(key, value);
}

// A clause on the chunk id: an ids query (negated for NE and NIN).
template <class E>
typename E::Query id_query(E& e, const typename E::Val& value, FilterOperator op) {
  switch (op) {
    case FilterOperator::Exists:
      return e.exists(kDocumentIdField);
    case FilterOperator::Eq:
    case FilterOperator::ArrayContains:
      return e.ids_of(value);
    case FilterOperator::Ne:
      return rules::negated(e, e.ids_of(value));
    case FilterOperator::In:
    case FilterOperator::Any:
      rules::require_list(e, value, op);
      return e.ids(value);
    case FilterOperator::Nin:
      rules::require_list(e, value, op);
      return rules::negated(e, e.ids(value));
    case FilterOperator::All: {
      rules::require_list(e, value, op);
      BoolParts<typename E::Query> parts;
      const std::size_t n = e.size(value);
      for (std::size_t i = 0; i < n; ++i) parts.must.push_back(e.ids_of(e.item(value, i)));
      return e.boolean(std::move(parts));
    }
    default:
      // Document ids match exactly only: the engines refuse ranges, and
      // analysed or fuzzy matching does not apply to them.
      rules::fail(ErrorKind::NotImplemented, "Operator " + std::string(symbol(op)) +
                                                 " is not supported on the \"id\" field; ids match exactly only");
  }
}

// One clause: "id" and "content" mapped first, then the operator table.
template <class E>
typename E::Query clause_query(E& e, const std::string& key, FilterOperator op, const typename E::Val& value,
                               const std::string& query_field) {
  if (op != FilterOperator::Exists && e.kind(value) == ValueKind::Null)
    rules::fail(ErrorKind::Value, "Filter value cannot be None for operator " + std::string(symbol(op)));
  if (key == kIdKey) return id_query(e, value, op);
  const std::string& field = key == kContentKey ? query_field : key;
  if (is_comparison(op)) return comparison_query(e, field, value, op);
  if (is_array_operator(op)) return array_query(e, field, value, op);
  switch (op) {
    case FilterOperator::TextContains:
      return text_contains_query(e, field, value);
    case FilterOperator::Exists:
      return e.exists(field);
    default:
      return fuzzy_clause_query(e, field, value);
  }
}

// One level: the translated children (absent ones already dropped) joined by
// the condition; nullopt when there are none.
template <class E>
std::optional<typename E::Query> combine(E& e, FilterCondition condition, std::vector<typename E::Query> children) {
  if (children.empty()) return std::nullopt;
  BoolParts<typename E::Query> parts;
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
        rules::fail(ErrorKind::Value,
                    "NOT condition must have exactly one filter, got " + std::to_string(children.size()));
      parts.must_not = std::move(children);
      break;
  }
  return e.boolean(std::move(parts));
}

}  // namespace vorn::core::elastic
