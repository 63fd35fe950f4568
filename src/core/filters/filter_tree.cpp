/*
 * Maps filter operators and conditions to their text symbols and back, sorts operators into
 * families and writes filter trees out as plain values. The symbol tables are indexed by the
 * numeric value of the enumerators, so both directions of the mapping depend on table and enum
 * having the same order. to_value follows the tree recursively and uses those symbols for the
 * output.
 */
#include "core/filters/filter_tree.hpp"

namespace vorn::core {
namespace {

// Position is meaning here: "in" stands at index 6 and must match the enumerator with value 6. An
// entry left out at the end would still compile and leave an empty symbol, so a new operator needs
// its text here at the matching place.
constexpr std::array<std::string_view, kFilterOperatorCount> kOperatorSymbols{
    "==", "!=", ">", "<", ">=", "<=", "in", "nin", "any", "all", "array_contains", "text_contains", "exists", "fuzzy",
};
constexpr std::array<std::string_view, kFilterConditionCount> kConditionSymbols{"and", "or", "not"};

}  // namespace

// Follows the order of kOperatorSymbols, so entry 6 is In, next to "in".
const std::array<FilterOperator, kFilterOperatorCount> kAllFilterOperators{
    FilterOperator::Eq,  FilterOperator::Ne,           FilterOperator::Gt,           FilterOperator::Lt,
    FilterOperator::Gte, FilterOperator::Lte,          FilterOperator::In,           FilterOperator::Nin,
    FilterOperator::Any, FilterOperator::All,          FilterOperator::ArrayContains, FilterOperator::TextContains,
    FilterOperator::Exists, FilterOperator::Fuzzy,
};

// There is no range check, so op must be one of the declared enumerators.
std::string_view symbol(FilterOperator op) { return kOperatorSymbols[static_cast<std::size_t>(op)]; }

std::string_view operator_name(FilterOperator op) {
  switch (op) {
    case FilterOperator::Eq: return "EQ";
    case FilterOperator::Ne: return "NE";
    case FilterOperator::Gt: return "GT";
    case FilterOperator::Lt: return "LT";
    case FilterOperator::Gte: return "GTE";
    case FilterOperator::Lte: return "LTE";
    case FilterOperator::In: return "IN";
    case FilterOperator::Nin: return "NIN";
    case FilterOperator::Any: return "ANY";
    case FilterOperator::All: return "ALL";
    case FilterOperator::ArrayContains: return "ARRAY_CONTAINS";
    case FilterOperator::TextContains: return "TEXT_CONTAINS";
    case FilterOperator::Exists: return "EXISTS";
    case FilterOperator::Fuzzy: return "FUZZY";
  }
  // Reached only by a value that matches no case, for instance one cast from an arbitrary integer.
  return "UNKNOWN";
}

// Compares exactly, including case: "in" is found at index 6 and becomes In, while "IN" gives
// nullopt. The names from operator_name are therefore not accepted here.
std::optional<FilterOperator> operator_from_symbol(std::string_view text) {
  for (std::size_t i = 0; i < kOperatorSymbols.size(); ++i)
    if (kOperatorSymbols[i] == text) return static_cast<FilterOperator>(i);
  return std::nullopt;
}

std::string_view symbol(FilterCondition condition) {
  return kConditionSymbols[static_cast<std::size_t>(condition)];
}

std::optional<FilterCondition> condition_from_symbol(std::string_view text) {
  for (std::size_t i = 0; i < kConditionSymbols.size(); ++i)
    if (kConditionSymbols[i] == text) return static_cast<FilterCondition>(i);
  return std::nullopt;
}

// Relies on the six comparison operators coming first in the enum, with Lte as the last of them.
// An enumerator inserted before Lte would count as a comparison.
bool is_comparison(FilterOperator op) { return op <= FilterOperator::Lte; }

bool is_array_operator(FilterOperator op) {
  switch (op) {
    case FilterOperator::In:
    case FilterOperator::Nin:
    case FilterOperator::ArrayContains:
    case FilterOperator::Any:
    case FilterOperator::All:
      return true;
    default:
      return false;
  }
}

// The condition is compared first, so trees joined differently are told apart without looking at
// their children.
bool operator==(const FilterTree& a, const FilterTree& b) {
  return a.condition == b.condition && a.children == b.children;
}

// A clause on year with Gte and 2020 becomes {"key": "year", "value": 2020, "operator": ">="}. The
// clause itself is left unchanged.
Value to_value(const FilterClause& clause) {
  Value::Object out;
  out.reserve(3);
  out.emplace_back("key", Value(clause.key));
  out.emplace_back("value", clause.value);
  out.emplace_back("operator", Value(symbol(clause.op)));
  return Value(std::move(out));
}

// Nested trees become nested objects of the same form, and a tree without children still gets an
// empty "filters" list beside its condition.
Value to_value(const FilterTree& tree) {
  Value::Array children;
  children.reserve(tree.children.size());
  for (const auto& child : tree.children)
    children.push_back(child.is_clause() ? to_value(child.clause()) : to_value(child.tree()));
  Value::Object out;
  out.emplace_back("filters", Value(std::move(children)));
  out.emplace_back("condition", Value(symbol(tree.condition)));
  return Value(std::move(out));
}

}  // namespace vorn::core
