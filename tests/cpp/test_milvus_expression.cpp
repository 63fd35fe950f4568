// Milvus filter expressions: one row per operator, path, literal and escape,
// and the bracketed joins of groups.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/milvus/expression.hpp"
#include "filter_test_support.hpp"

namespace mv = vorn::core::milvus;

namespace {

using namespace filter_test;
using Kind = mv::ErrorKind;
using ClauseCase = filter_test::ClauseCase<Kind>;  // expected: the expression

// Each row gives a name, key, value, operator and expected expression; a row whose expected text
// is empty is a refusal and adds the error kind and a piece of its message. An accepted clause
// that rendered to empty text could therefore not be expressed in this table.
std::vector<ClauseCase> clause_cases() {
  // It starts with a space because the rows append it straight after the operator's printed form,
  // so both refusals share one wording.
  const std::string any_all_tail = " is not directly supported by Milvus. Consider using IN operator or alternative filter combinations.";
  // Text for TEXT_CONTAINS is escaped twice: first for the like pattern, then as a quoted literal.
  // So % becomes \% and then \\%, and a single backslash becomes two and then four, while a quote
  // means nothing to the pattern and gets one backslash. The raw strings show the result exactly
  // as produced. The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour
  // through floating point would change its last digit.
  return {
      {"eq_text", "metadata.category", "tech", Op::Eq, R"(metadata["category"] == "tech")"},
      {"ne_false", "metadata.flag", false, Op::Ne, R"(metadata["flag"] != false)"},
      {"eq_null", "metadata.x", nullptr, Op::Eq, R"(metadata["x"] is null)"},
      {"ne_null", "metadata.x", nullptr, Op::Ne, R"(metadata["x"] is not null)"},
      {"eq_null_column", "content", nullptr, Op::Eq, "content is null"},
      {"gt_top_level", "score", 0.5, Op::Gt, "score > 0.5"},
      {"lte_float", "metadata.x", 0.1, Op::Lte, R"(metadata["x"] <= 0.1)"},
      {"eq_whole_float", "metadata.x", 3.0, Op::Eq, R"(metadata["x"] == 3.0)"},
      {"eq_large_float", "metadata.x", 1e16, Op::Eq, R"(metadata["x"] == 1e+16)"},
      {"eq_small_float", "metadata.x", 0.00001, Op::Eq, R"(metadata["x"] == 1e-05)"},
      {"eq_negative_float", "metadata.x", -2.5, Op::Eq, R"(metadata["x"] == -2.5)"},
      {"eq_big_int", "metadata.x", std::int64_t{9007199254740993}, Op::Eq, R"(metadata["x"] == 9007199254740993)"},
      {"gte_int", "metadata.age", 18, Op::Gte, R"(metadata["age"] >= 18)"},
      {"lt_text", "metadata.code", "050", Op::Lt, R"(metadata["code"] < "050")"},
      {"gt_null", "metadata.x", nullptr, Op::Gt, "", Kind::Value, "Filter value cannot be None for GT operator"},
      {"gte_null", "metadata.x", nullptr, Op::Gte, "", Kind::Value, "Filter value cannot be None for GTE operator"},
      {"in_texts", "metadata.status", list({"active", "pending"}), Op::In, R"(metadata["status"] in ["active", "pending"])"},
      {"nin_ints", "metadata.n", list({1, 2}), Op::Nin, R"(metadata["n"] not in [1, 2])"},
      {"in_empty", "metadata.x", list({}), Op::In, R"(metadata["x"] in [])"},
      {"in_id", "id", list({"a", "b"}), Op::In, R"(id in ["a", "b"])"},
      {"in_text", "metadata.x", "a", Op::In, "", Kind::Type, "Operator IN requires list value, got str"},
      {"nin_null", "metadata.x", nullptr, Op::Nin, "", Kind::Type, "Operator NIN requires list value, got NoneType"},
      {"contains_word", "content", "hello", Op::TextContains, R"(content like "%hello%")"},
      {"contains_signs", "content", "50%_off \"x\"", Op::TextContains, R"(content like "%50\\%\\_off \"x\"%")"},
      {"contains_backslash", "content", "a\\b", Op::TextContains, R"(content like "%a\\\\b%")"},
      {"contains_int", "content", 5, Op::TextContains, "", Kind::Type, "TEXT_CONTAINS operator requires string value, got int"},
      {"contains_null", "content", nullptr, Op::TextContains, "", Kind::Type,
       "TEXT_CONTAINS operator requires string value, got NoneType"},
      {"array_contains", "metadata.tags", "news", Op::ArrayContains, R"(json_contains(metadata["tags"], "news"))"},
      {"array_contains_null", "metadata.tags", nullptr, Op::ArrayContains, R"(json_contains(metadata["tags"], null))"},
      {"nested_path", "metadata.user.name", 1, Op::Eq, R"(metadata["user"]["name"] == 1)"},
      {"empty_segment", "metadata.", 1, Op::Eq, R"(metadata[""] == 1)"},
      {"double_dot", "metadata..a", 1, Op::Eq, R"(metadata[""]["a"] == 1)"},
      {"whole_json", "metadata", 1, Op::Eq, "metadata == 1"},
      {"escaped_segment", "metadata.a\"b\\c", 1, Op::Eq, R"(metadata["a\"b\\c"] == 1)"},
      {"escaped_value", "metadata.s", "say \"hi\" \\ ok", Op::Eq, R"(metadata["s"] == "say \"hi\" \\ ok")"},
      {"apostrophe", "metadata.s", "o'neil", Op::Eq, R"(metadata["s"] == "o'neil")"},
      {"list_literal", "metadata.x", list({1, 2.5, true, nullptr}), Op::Eq, R"(metadata["x"] == [1, 2.5, true, null])"},
      {"nested_list", "metadata.x", list({list({1, 2}), list({"a"})}), Op::Eq, R"(metadata["x"] == [[1, 2], ["a"]])"},
      {"any", "metadata.x", list({"a"}), Op::Any, "", Kind::NotImplemented, "Operator <FilterOperator.ANY: 'any'>" + any_all_tail},
      {"all", "metadata.x", list({"a"}), Op::All, "", Kind::NotImplemented, "Operator <FilterOperator.ALL: 'all'>" + any_all_tail},
      {"fuzzy", "metadata.x", "a", Op::Fuzzy, "", Kind::NotImplemented,
       "Operator 'fuzzy' is not supported by Milvus. Consider using TEXT_CONTAINS for substring matching or implement "
       "fuzzy logic at the application layer."},
      {"exists", "metadata.x", nullptr, Op::Exists, "", Kind::NotImplemented,
       "Metadata exists filters are not supported by Milvus. Consider filtering on a known metadata key with EQ/NE, "
       "or restructure your data model to avoid path existence checks."},
      // keys that would change the expression are refused before the operator is looked at
      {"key_space", "a b", 1, Op::Any, "", Kind::Value, "Invalid filter key 'a b'"},
      {"key_injection", "id == \"x\" or id", 1, Op::Eq, "", Kind::Value, "Invalid filter key"},
      {"key_bracket", "metadata[\"a\"]", 1, Op::Eq, "", Kind::Value, "Invalid filter key"},
      {"key_digit_first", "1abc", 1, Op::Eq, "", Kind::Value, "Invalid filter key"},
      {"key_empty", "", 1, Op::Eq, "", Kind::Value, "Invalid filter key"},
      // a keyword or constant of the expression names no field, in any letter case
      {"key_true", "true", 1, Op::Eq, "", Kind::Value,
       "Invalid filter key 'true': it is a reserved word of the filter expression; use a 'metadata.' path."},
      {"key_null_upper", "NULL", 1, Op::Ne, "", Kind::Value, "Invalid filter key 'NULL': it is a reserved word"},
      {"key_and_mixed", "anD", list({1}), Op::In, "", Kind::Value, "Invalid filter key 'anD': it is a reserved word"},
      {"key_interval", "Interval", "x", Op::TextContains, "", Kind::Value, "Invalid filter key 'Interval'"},
      {"key_iso", "iso", 1, Op::Gt, "", Kind::Value, "Invalid filter key 'iso'"},
      {"key_keyword_prefix", "island", 1, Op::Eq, "island == 1"},
      {"key_nan_is_a_name", "nan", 1, Op::Eq, "nan == 1"},
      {"metadata_true", "metadata.true", 1, Op::Eq, R"(metadata["true"] == 1)"},
      // NaN and the infinities are no literal the engine compares
      {"eq_nan", "metadata.a", std::numeric_limits<double>::quiet_NaN(), Op::Eq, "", Kind::Value,
       "Filter value must be a finite number, got nan"},
      {"gt_minus_inf", "metadata.a", -std::numeric_limits<double>::infinity(), Op::Gt, "", Kind::Value,
       "Filter value must be a finite number, got -inf"},
      {"in_inf", "metadata.a", list({1, std::numeric_limits<double>::infinity()}), Op::In, "", Kind::Value,
       "Filter value must be a finite number, got inf"},
      {"array_contains_nan", "metadata.tags", std::numeric_limits<double>::quiet_NaN(), Op::ArrayContains, "",
       Kind::Value, "Filter value must be a finite number, got nan"},
  };
}

// Runs the table through the single-clause entry point, without any group around it, so brackets
// from joining play no part in the expected texts.
TEST(MilvusExpression, ClauseTable) {
  for (const ClauseCase& c : clause_cases()) {
    FilterClause clause{c.key, c.value, c.op};
    // The expected text decides the branch: filled means the result must match it exactly, empty
    // means the call has to throw.
    if (!c.expected.empty()) {
      EXPECT_EQ(mv::clause(clause), c.expected) << c.name;
      // Keeps an accepted row out of the refusal check below, which would report it as not
      // refused.
      continue;
    }
    try {
      mv::clause(clause);
      // Reached only if the call above returned. The failure is recorded without leaving the loop,
      // so the remaining rows still run.
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const mv::ExpressionError& e) {
      EXPECT_EQ(e.kind(), c.error_kind) << c.name;
      // A substring search, because many rows hold just the start of the message, such as "Invalid
      // filter key". The full message is printed on a mismatch.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Pins the digits and the point where the notation changes, since these texts become part of the
// expression.
TEST(MilvusExpression, FloatsAsTheHostWritesThem) {
  // Plain notation holds from 0.0001 up to 1e15, and the neighbours 1e-5 and 1e16 switch to an
  // exponent of at least two digits. Whole numbers keep ".0" so they still read as floats. The
  // digits are the fewest that give the same double back, so 0.1 stays "0.1" while
  // 1.2345678901234568e+20 needs all seventeen; 5e-324 is the smallest positive double.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},     {2.5, "2.5"},       {3.0, "3.0"},       {1e16, "1e+16"},          {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},  {0.0001, "0.0001"}, {0.0, "0.0"},       {-0.5, "-0.5"},           {123.456, "123.456"},
      {1.5e300, "1.5e+300"}, {5e-324, "5e-324"}, {1.2345678901234568e+20, "1.2345678901234568e+20"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(mv::float_text(value), text);
}

// Wraps one clause as a tree node so that it can stand beside nested groups in the same child
// list.
FilterNode leaf(std::string key, Value value, Op op) { return FilterNode(FilterClause{std::move(key), std::move(value), op}); }

// A group with one rendered child passes it through bare; with two or more, each child gets its
// own brackets and the whole join gets another pair. NOT adds "not (...)" around its single child.
// Groups that render to nothing are left out before these rules apply.
TEST(MilvusExpression, Groups) {
  using C = FilterCondition;
  // The three leaves and the texts A, B and T they render to are the building blocks below, so the
  // expected strings spell out only the joining words and brackets.
  const FilterNode a = leaf("metadata.category", "tech", Op::Eq);
  const FilterNode b = leaf("metadata.age", 18, Op::Gte);
  const FilterNode t = leaf("content", "hello", Op::TextContains);
  const std::string A = R"(metadata["category"] == "tech")";
  const std::string B = R"(metadata["age"] >= 18)";
  const std::string T = R"(content like "%hello%")";
  // An empty root gives no value at all, whereas a root whose only child is an empty group gives a
  // value holding empty text. Callers have to tell the two apart, so the next check compares
  // against a filled optional instead of dereferencing.
  EXPECT_FALSE(mv::translate(tree(C::And, {})).has_value());
  EXPECT_EQ(mv::translate(tree(C::And, {tree(C::And, {})})), std::optional<std::string>(""));
  EXPECT_EQ(*mv::translate(tree(C::And, {a})), A);
  EXPECT_EQ(*mv::translate(tree(C::Or, {a})), A);
  EXPECT_EQ(*mv::translate(tree(C::Not, {a})), "not (" + A + ")");
  EXPECT_EQ(*mv::translate(tree(C::And, {b, t})), "((" + B + ") and (" + T + "))");
  // The four opening brackets are, from the outside in, the OR join, the bracket around its first
  // child, the inner AND join and the bracket around A. T is a plain clause and needs only one
  // pair of its own.
  EXPECT_EQ(*mv::translate(tree(C::Or, {tree(C::And, {a, b}), t})),
            "((((" + A + ") and (" + B + "))) or (" + T + "))");
  // The inner join arrives already bracketed as ((A) and (B)), and NOT puts its own pair around
  // that, which makes three.
  EXPECT_EQ(*mv::translate(tree(C::Not, {tree(C::And, {a, b})})), "not (((" + A + ") and (" + B + ")))");
  // NOT counts children after empty groups are dropped, so two children are accepted here because
  // only one renders to anything.
  EXPECT_EQ(*mv::translate(tree(C::Not, {a, tree(C::And, {})})), "not (" + A + ")");
  // The emptiness travels upwards: the inner AND renders to nothing, so the NOT around it does
  // too, and the outer AND is left with a single child and returns A without brackets.
  EXPECT_EQ(*mv::translate(tree(C::And, {a, tree(C::Not, {tree(C::And, {})})})), A);
  // Three children are joined flat inside one outer pair, in the order given, not nested two by
  // two.
  EXPECT_EQ(*mv::translate(tree(C::Or, {leaf("id", "a", Op::Eq), leaf("id", "b", Op::Eq), leaf("id", "c", Op::Eq)})),
            R"(((id == "a") or (id == "b") or (id == "c")))");
  try {
    // Both children render to text here, unlike the NOT with an empty group above, so the count is
    // two and the call throws.
    mv::translate(tree(C::Not, {a, b}));
    ADD_FAILURE() << "NOT of two accepted";
  } catch (const mv::ExpressionError& e) {
    // The whole message is compared, including the count of children found.
    EXPECT_STREQ(e.what(), "NOT condition must have exactly one filter, got 2");
  }
  // a refused clause after a valid one: nothing is returned
  EXPECT_THROW(mv::translate(tree(C::And, {a, leaf("metadata.x", Value::Array{}, Op::Any)})), mv::ExpressionError);
}

}  // namespace
