// The back-end-neutral filter tree in native form: what every query
// translator and the in-memory evaluator walk. It is built once per call
// from the Python records (see vorn_datastore/core/filters/_support/native.hpp) and
// holds plain values only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/value/value.hpp"

namespace vorn::core {

// In the order of the Python enumeration.
enum class FilterOperator : std::uint8_t {
  Eq,
  Ne,
  Gt,
  Lt,
  Gte,
  Lte,
  In,
  Nin,
  Any,
  All,
  ArrayContains,
  TextContains,
  Exists,
  Fuzzy,
};
inline constexpr std::size_t kFilterOperatorCount = 14;

enum class FilterCondition : std::uint8_t { And, Or, Not };
inline constexpr std::size_t kFilterConditionCount = 3;

// Every operator, in declaration order (for tables and tests).
extern const std::array<FilterOperator, kFilterOperatorCount> kAllFilterOperators;

// The operator's value text ("==", "in", "text_contains", ...).
std::string_view symbol(FilterOperator op);
std::optional<FilterOperator> operator_from_symbol(std::string_view text);
// The operator's upper-case member name ("EQ", "IN", "TEXT_CONTAINS", ...).
std::string_view operator_name(FilterOperator op);
// The condition's value text ("and", "or", "not").
std::string_view symbol(FilterCondition condition);
std::optional<FilterCondition> condition_from_symbol(std::string_view text);

// The two routing groups of translators: the six order and equality
// comparisons, and the operators that involve a list.
bool is_comparison(FilterOperator op);
bool is_array_operator(FilterOperator op);

struct FilterClause {
  std::string key;  // dotted field path, kept as given
  Value value;      // Null when the clause carries no value (EXISTS)
  FilterOperator op = FilterOperator::Eq;

  friend bool operator==(const FilterClause&, const FilterClause&) = default;
};

struct FilterNode;

struct FilterTree {
  FilterCondition condition = FilterCondition::And;
  std::vector<FilterNode> children;  // in the given order

  friend bool operator==(const FilterTree&, const FilterTree&);
};

// One child of a tree: a clause or a nested tree.
struct FilterNode {
  std::variant<FilterClause, FilterTree> node;

  FilterNode(FilterClause c) : node(std::move(c)) {}
  FilterNode(FilterTree t) : node(std::move(t)) {}

  bool is_clause() const { return node.index() == 0; }
  const FilterClause& clause() const { return std::get<FilterClause>(node); }
  const FilterTree& tree() const { return std::get<FilterTree>(node); }

  friend bool operator==(const FilterNode&, const FilterNode&) = default;
};

// The tree as a plain value, in the shape of the records' mapping form:
// {"filters": [...], "condition": "and"} and
// {"key": ..., "value": ..., "operator": "=="}.
Value to_value(const FilterClause& clause);
Value to_value(const FilterTree& tree);

}  // namespace vorn::core
