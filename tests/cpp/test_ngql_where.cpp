// nGQL WHERE expressions: the shared walk in its nGQL spelling with every
// value written in as a literal, and the literal form itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/cypher/where.hpp"
#include "core/ngql/literal.hpp"
#include "filter_test_support.hpp"

namespace cy = vorn::core::cypher;
namespace ngql = vorn::core::ngql;
using namespace filter_test;
using vorn::core::TranslationError;

namespace {

// One renderer serves every translation in these tests; it writes values into the expression text,
// which is why the fragments come back with no parameters.
const ngql::LiteralRenderer kLiterals;

// Fixes the nGQL arguments of the shared translator. The alias ends up inside properties(...) and
// tags(...), and the name "Nebula" shows up in the message for an unsupported operator.
std::optional<cy::Fragment> run(const FilterTree& t, std::string_view alias = "n") {
  return cy::translate(t, alias, kLiterals, "Nebula", cy::Dialect::Ngql);
}

FilterClause clause(std::string key, Value value, Op op) { return {std::move(key), std::move(value), op}; }

// The name becomes part of the generated test's name, so it has to be unique in the list and made
// of letters, digits and underscores.
struct Row {
  const char* name;
  FilterClause clause;
  std::string expected;  // empty: refused
};

class NgqlClause : public ::testing::TestWithParam<Row> {};

TEST_P(NgqlClause, TranslatesOrRefuses) {
  const Row& row = GetParam();
  // The translator takes a tree, so the clause goes into an AND of one. A group with a single
  // child adds no brackets, and the expected text is that of the clause alone.
  const FilterTree t = tree(FilterCondition::And, {row.clause});
  if (row.expected.empty()) {
    EXPECT_THROW(run(t), TranslationError);
    return;
  }
  auto got = run(t);
  // Stops the test on an empty optional, which the next lines would otherwise dereference.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, row.expected);
  // Each value must already be in the text; a leftover parameter would mean one was bound instead
  // of written in.
  EXPECT_TRUE(got->params.empty());
}

// The bare key "label" is matched against tags(n), while the "properties." prefix is removed and
// reaches an ordinary property even if that is called label. Names go into the text unquoted, so a
// dotted path, a leading digit or punctuation is refused, yet non-ASCII letters pass. The any row
// loops over the property's elements, the all row over the given values.
INSTANTIATE_TEST_SUITE_P(
    Operators, NgqlClause,
    ::testing::Values(
        Row{"eq_bool", clause("active", true, Op::Eq), "properties(n).active == true"},
        Row{"eq_int", clause("active", 1, Op::Eq), "properties(n).active == 1"},
        Row{"eq_float", clause("active", 2.0, Op::Eq), "properties(n).active == 2.0"},
        Row{"eq_null", clause("x", nullptr, Op::Eq), "properties(n).x == NULL"},
        Row{"ne", clause("age", -7, Op::Ne), "properties(n).age != -7"},
        Row{"gt_prefixed", clause("properties.age", 30, Op::Gt), "properties(n).age > 30"},
        Row{"gte", clause("age", 1e-5, Op::Gte), "properties(n).age >= 1e-05"},
        Row{"lt", clause("age", 1e16, Op::Lt), "properties(n).age < 1e+16"},
        Row{"lte", clause("age", -0.0, Op::Lte), "properties(n).age <= -0.0"},
        Row{"in", clause("s", list({"a", "b"}), Op::In), "properties(n).s IN [\"a\", \"b\"]"},
        Row{"nin", clause("status", list({"a", "b"}), Op::Nin), "NOT properties(n).status IN [\"a\", \"b\"]"},
        Row{"text_contains", clause("bio", "x", Op::TextContains), "properties(n).bio CONTAINS \"x\""},
        Row{"array_contains", clause("tags", "x", Op::ArrayContains), "\"x\" IN properties(n).tags"},
        Row{"any", clause("tags", list({"a", "b"}), Op::Any),
            "any(__x IN properties(n).tags WHERE __x IN [\"a\", \"b\"])"},
        Row{"all", clause("tags", list({"a", "b"}), Op::All),
            "all(__x IN [\"a\", \"b\"] WHERE __x IN properties(n).tags)"},
        Row{"exists", clause("tags", nullptr, Op::Exists), "properties(n).tags IS NOT NULL"},
        Row{"nested_list", clause("x", list({1, "x", list({true, nullptr})}), Op::In),
            "properties(n).x IN [1, \"x\", [true, NULL]]"},
        Row{"property_named_label", clause("properties.label", "x", Op::Eq), "properties(n).label == \"x\""},
        Row{"unicode_name", clause("größe", 1, Op::Eq), "properties(n).größe == 1"},
        Row{"label_eq", clause("label", "Person", Op::Eq), "\"Person\" IN tags(n)"},
        Row{"label_ne", clause("label", "Person", Op::Ne), "NOT \"Person\" IN tags(n)"},
        Row{"label_in", clause("label", list({"Person", "Company"}), Op::In),
            "any(__l IN [\"Person\", \"Company\"] WHERE __l IN tags(n))"},
        Row{"label_nin", clause("label", list({"A"}), Op::Nin), "NOT any(__l IN [\"A\"] WHERE __l IN tags(n))"},
        Row{"fuzzy_property", clause("name", "x", Op::Fuzzy), ""},
        Row{"label_gt", clause("label", "x", Op::Gt), ""},
        Row{"nested_path", clause("metadata.a", 1, Op::Eq), ""},
        Row{"leading_digit", clause("1st", 1, Op::Eq), ""},
        Row{"injection", clause("x) OR true //", 1, Op::Eq), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One child stays bare and several share one pair of brackets, without a pair for each child. An
// empty group is dropped from its parent.
TEST(NgqlWhere, GroupsAndNot) {
  const FilterClause age = clause("age", 30, Op::Gt), active = eq("active", true);
  EXPECT_EQ(run(tree(FilterCondition::And, {age, active}))->text,
            "(properties(n).age > 30 AND properties(n).active == true)");
  EXPECT_EQ(run(tree(FilterCondition::Or, {age}))->text, "properties(n).age > 30");
  EXPECT_EQ(run(tree(FilterCondition::Not, {age}))->text, "NOT (properties(n).age > 30)");
  // NOT takes several children here: they are joined with AND first and the result is negated,
  // hence the doubled brackets.
  EXPECT_EQ(run(tree(FilterCondition::Not, {age, active}))->text,
            "NOT ((properties(n).age > 30 AND properties(n).active == true))");
  EXPECT_EQ(run(tree(FilterCondition::And, {age, tree(FilterCondition::Or, {})}))->text, "properties(n).age > 30");
  EXPECT_EQ(run(tree(FilterCondition::And, {eq("label", "KNOWS")}), "a")->text, "\"KNOWS\" IN tags(a)");
}

// Both refusals throw the same type, so the message is what shows that the nGQL wording was used.
// FAIL leaves the test at once, so the second half runs only if the first call threw.
TEST(NgqlWhere, RefusalsSpeakNgql) {
  try {
    run(tree(FilterCondition::And, {clause("label", "x", Op::Gt)}));
    FAIL();
  } catch (const TranslationError& e) {
    EXPECT_NE(std::string(e.what()).find("in nGQL: tags take"), std::string::npos) << e.what();
  }
  try {
    run(tree(FilterCondition::And, {clause("name", "x", Op::Fuzzy)}));
    FAIL();
  } catch (const TranslationError& e) {
    EXPECT_NE(std::string(e.what()).find("not supported by Nebula."), std::string::npos) << e.what();
  }
}

// Backslashes have to be doubled before quotes are escaped. For the two characters \" this gives
// \\\"; the other way round, the backslash added for the quote would be doubled too and the quote
// would end the literal early. Line breaks, tabs, apostrophes and non-ASCII letters pass through
// unchanged.
TEST(NgqlLiteral, TextsEscapeBackslashesThenQuotes) {
  EXPECT_EQ(ngql::quote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(ngql::quote("\\"), "\"\\\\\"");
  EXPECT_EQ(ngql::quote("\\\""), "\"\\\\\\\"\"");  // \" -> \\\"
  EXPECT_EQ(ngql::quote("line\nbreak\t'é'"), "\"line\nbreak\t'é'\"");
  EXPECT_EQ(ngql::quote(""), "\"\"");
}

// The exponent form begins at 1e16 and below 0.0001, with at least two exponent digits, and
// negative zero keeps its sign.
TEST(NgqlLiteral, FloatsAsShortestRepr) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{2.0, "2.0"}, Case{0.0001, "0.0001"}, Case{1e15, "1000000000000000.0"},
                        Case{1e16, "1e+16"}, Case{1e-5, "1e-05"}, Case{1.5e-7, "1.5e-07"}, Case{-0.0, "-0.0"},
                        Case{0.1, "0.1"}, Case{123456.789, "123456.789"}})
    EXPECT_EQ(ngql::float_literal(c.value), c.text) << c.text;
}

TEST(NgqlLiteral, NanAndInfinityHaveNoLiteral) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_THROW(ngql::literal(Value(v)), ngql::NoLiteral);
  // The same refusal must come out of a full translation when the NaN sits inside a list next to a
  // valid number.
  EXPECT_THROW(run(tree(FilterCondition::And, {eq("x", list({1, std::nan("")}))})), ngql::NoLiteral);
}

TEST(NgqlLiteral, KindsAndObjects) {
  EXPECT_EQ(ngql::literal(Value()), "NULL");
  EXPECT_EQ(ngql::literal(Value(false)), "false");
  // The lowest 64-bit integer is written as a subtraction because its positive digits alone do not
  // fit a signed 64-bit literal.
  EXPECT_EQ(ngql::literal(Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(ngql::literal(list({})), "[]");
  // An object has no literal of its own and becomes quoted text. Inside it the apostrophe is
  // escaped as \' and null is written None; quoting then doubles that backslash, so the result
  // holds it\\'s.
  Value::Object object{{"k", Value("it's")}, {"n", Value(nullptr)}};
  EXPECT_EQ(ngql::literal(Value(object)), "\"{'k': 'it\\\\'s', 'n': None}\"");
}

}  // namespace
