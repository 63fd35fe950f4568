/*
 * Checks the filter model: the operator and condition enums with their text forms, the conversion
 * of a filter tree into a plain Value, and equality between trees. A constant table lists the
 * operators in declaration order and drives the lookup, text and grouping checks together. The
 * tree tests build nested clauses by hand and compare them with a spelled-out Value or with trees
 * that differ in one detail.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/filters/filter_tree.hpp"

using vorn::core::FilterClause;
using vorn::core::FilterCondition;
using vorn::core::FilterOperator;
using vorn::core::FilterTree;
using vorn::core::Value;

namespace {

// The two flags are the expected answers of is_comparison and is_array_operator. They are not
// opposites: text_contains, exists and fuzzy belong to neither group.
struct OperatorCase {
  FilterOperator op;
  std::string_view symbol;
  bool comparison;
  bool array;
};

// Every operator with its value text and routing group, in declaration order.
constexpr OperatorCase kOperators[] = {
    {FilterOperator::Eq, "==", true, false},
    {FilterOperator::Ne, "!=", true, false},
    {FilterOperator::Gt, ">", true, false},
    {FilterOperator::Lt, "<", true, false},
    {FilterOperator::Gte, ">=", true, false},
    {FilterOperator::Lte, "<=", true, false},
    {FilterOperator::In, "in", false, true},
    {FilterOperator::Nin, "nin", false, true},
    {FilterOperator::Any, "any", false, true},
    {FilterOperator::All, "all", false, true},
    {FilterOperator::ArrayContains, "array_contains", false, true},
    {FilterOperator::TextContains, "text_contains", false, false},
    {FilterOperator::Exists, "exists", false, false},
    {FilterOperator::Fuzzy, "fuzzy", false, false},
};

// Takes key and value by value and moves them into the clause, so callers can pass temporaries
// without a further copy here.
FilterClause clause(std::string key, Value value, FilterOperator op) { return {std::move(key), std::move(value), op}; }

}  // namespace

TEST(FilterOperators, SymbolsGroupsAndOrder) {
  // Fatal, because the loop indexes both arrays with one counter. An operator added to the enum
  // list without a row in this table stops here.
  ASSERT_EQ(std::size(kOperators), vorn::core::kFilterOperatorCount);
  for (std::size_t i = 0; i < std::size(kOperators); ++i) {
    const auto& c = kOperators[i];
    // Adds the operator text to failures in this round, since the expectations below look alike
    // for each row.
    SCOPED_TRACE(c.symbol);
    // The position matters as well as the content: entry i of the library's list must be row i of
    // this table.
    EXPECT_EQ(vorn::core::kAllFilterOperators[i], c.op);
    EXPECT_EQ(vorn::core::symbol(c.op), c.symbol);
    // The lookup returns an optional, and an empty one is unequal to an operator, so a failed
    // lookup shows up here too.
    EXPECT_EQ(vorn::core::operator_from_symbol(c.symbol), c.op);
    EXPECT_EQ(vorn::core::is_comparison(c.op), c.comparison);
    EXPECT_EQ(vorn::core::is_array_operator(c.op), c.array);
  }
}

TEST(FilterOperators, LookupIsByValueTextOnly) {
  // Covers enumerator names, the empty text, a partial symbol, a trailing space and a capital
  // letter: the lookup neither trims nor folds case.
  for (std::string_view text : {"EQ", "GT", "EXISTS", "", "=", "in ", "Exists"})
    EXPECT_FALSE(vorn::core::operator_from_symbol(text).has_value()) << text;
}

TEST(FilterConditions, SymbolsRoundTrip) {
  // Pairs of condition and text, checked in both directions by the two expectations below.
  for (auto [cond, text] : {std::pair{FilterCondition::And, "and"}, std::pair{FilterCondition::Or, "or"},
                            std::pair{FilterCondition::Not, "not"}}) {
    EXPECT_EQ(vorn::core::symbol(cond), text);
    EXPECT_EQ(vorn::core::condition_from_symbol(text), cond);
  }
  // Conditions follow the same rule as operators: the lowercase text matches and the upper-case
  // form does not.
  EXPECT_FALSE(vorn::core::condition_from_symbol("AND").has_value());
}

TEST(FilterTree, ToValueKeepsOrderKindsAndNesting) {
  // The innermost level. Its exists clause carries a null value, which must still appear as a
  // "value" member in the result.
  FilterTree inner{FilterCondition::Or,
                   {clause("metadata.tags", Value(Value::Array{"a", "b"}), FilterOperator::Any),
                    clause("metadata.source", Value(), FilterOperator::Exists)}};
  FilterTree tree{FilterCondition::Not, {}};
  // NOT gets one child, an AND of three entries with the OR subtree in the middle, so a change of
  // child order would show. The subtree is moved in and must not be used afterwards.
  tree.children.emplace_back(FilterTree{FilterCondition::And,
                                        {clause("metadata.age", Value(25), FilterOperator::Gt), std::move(inner),
                                         clause("content", Value("spam"), FilterOperator::TextContains)}});

  // Each tree becomes an object with "filters" and then "condition", and each clause one with
  // "key", "value" and "operator". Operators and conditions appear as their text, such as ">" for
  // Gt, while 25 stays an integer.
  Value expected = Value(Value::Object{
      {"filters",
       Value(Value::Array{Value(Value::Object{
           {"filters",
            Value(Value::Array{
                Value(Value::Object{{"key", "metadata.age"}, {"value", 25}, {"operator", ">"}}),
                Value(Value::Object{
                    {"filters",
                     Value(Value::Array{
                         Value(Value::Object{{"key", "metadata.tags"},
                                             {"value", Value(Value::Array{"a", "b"})},
                                             {"operator", "any"}}),
                         Value(Value::Object{{"key", "metadata.source"}, {"value", Value()}, {"operator", "exists"}}),
                     })},
                    {"condition", "or"}}),
                Value(Value::Object{{"key", "content"}, {"value", "spam"}, {"operator", "text_contains"}}),
            })},
           {"condition", "and"}})})},
      {"condition", "not"}});
  EXPECT_EQ(vorn::core::to_value(tree), expected);
}

// Trees a and b are built separately from equal parts. The others differ from a in one detail
// each: c and d in the value, e in the condition.
TEST(FilterTree, EqualityComparesValueKinds) {
  FilterTree a{FilterCondition::And, {clause("x", Value(1), FilterOperator::Eq)}};
  FilterTree b{FilterCondition::And, {clause("x", Value(1), FilterOperator::Eq)}};
  FilterTree c{FilterCondition::And, {clause("x", Value(1.0), FilterOperator::Eq)}};
  FilterTree d{FilterCondition::And, {clause("x", Value(true), FilterOperator::Eq)}};
  FilterTree e{FilterCondition::Or, {clause("x", Value(1), FilterOperator::Eq)}};
  EXPECT_EQ(a, b);
  // 1, 1.0 and true are three different values here, although Python would call them equal. Code
  // that compares trees must not count on numeric equality.
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_NE(a, e);
  // A default tree is an AND without children. The extra parentheses keep the macro from splitting
  // the braced list at its comma.
  EXPECT_EQ(FilterTree{}, (FilterTree{FilterCondition::And, {}}));
}
