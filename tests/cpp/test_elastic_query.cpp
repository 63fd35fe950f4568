// The shared filter translation of the Elasticsearch-like engines: one
// table row per operator and value kind (query JSON or error), the logical
// combinations, and the chunk's own "id" and "content" keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/elastic/query_translator.hpp"
#include "core/value/json.hpp"
#include "filter_test_support.hpp"

namespace el = vorn::core::elastic;
using vorn::core::to_json;

namespace {

using namespace filter_test;
using Kind = el::ErrorKind;
using ClauseCase = filter_test::ClauseCase<Kind>;  // expected: the query JSON

// A row holds a name, key, value, operator and the expected JSON; a failing row leaves the JSON
// empty and adds the error kind and message. EQ and NE append ".keyword" to the key when the value
// is text, and use the bare key for numbers, booleans and lists. Ranges keep the bare key even for
// text such as "2024-01-01". IN, NIN and ANY look at the first element alone: ["a",1] selects
// metadata.k.keyword, [1,"a"] selects metadata.k, and an empty list falls on the keyword side. ALL
// builds one term per element, so ["a",2] uses both field names.
std::vector<ClauseCase> clause_cases() {
  // The null check comes before the list check: IN with null reports Kind::Value, while IN with a
  // string reports Kind::Type. EXISTS is the exception that takes null. For the key "id", equality
  // and the list operators become ids queries, with a single value wrapped in a list, and EXISTS
  // asks for the field "_id". Operators such as > and fuzzy are refused there with
  // Kind::NotImplemented. ALL with an empty list gives a bool without clauses, not an empty must.
  return {
      // comparisons: the keyword rule for text on EQ/NE, bare keys for ranges
      {"eq_text", "metadata.author", "ann", Op::Eq, R"({"term":{"metadata.author.keyword":"ann"}})"},
      {"eq_int", "metadata.age", 30, Op::Eq, R"({"term":{"metadata.age":30}})"},
      {"eq_float", "metadata.price", 2.5, Op::Eq, R"({"term":{"metadata.price":2.5}})"},
      {"eq_list", "metadata.tags", list({"a"}), Op::Eq, R"({"term":{"metadata.tags":["a"]}})"},
      {"ne_bool", "metadata.active", true, Op::Ne, R"({"bool":{"must_not":[{"term":{"metadata.active":true}}]}})"},
      {"ne_text", "metadata.author", "ann", Op::Ne,
       R"({"bool":{"must_not":[{"term":{"metadata.author.keyword":"ann"}}]}})"},
      {"gt_int", "metadata.age", 3, Op::Gt, R"({"range":{"metadata.age":{"gt":3}}})"},
      {"lt_float", "metadata.age", 1.5, Op::Lt, R"({"range":{"metadata.age":{"lt":1.5}}})"},
      {"gte_date_text", "metadata.day", "2024-01-01", Op::Gte, R"({"range":{"metadata.day":{"gte":"2024-01-01"}}})"},
      {"lte_bool", "metadata.flag", false, Op::Lte, R"({"range":{"metadata.flag":{"lte":false}}})"},
      {"gt_list", "metadata.age", list({1}), Op::Gt, "", Kind::Type,
       "Operator > requires numeric or string value, got list"},
      // lists: the first element picks the field; ALL picks per element
      {"in_text_first", "metadata.k", list({"a", 1}), Op::In, R"({"terms":{"metadata.k.keyword":["a",1]}})"},
      {"in_number_first", "metadata.k", list({1, "a"}), Op::In, R"({"terms":{"metadata.k":[1,"a"]}})"},
      {"in_empty", "metadata.k", list({}), Op::In, R"({"terms":{"metadata.k.keyword":[]}})"},
      {"in_text", "metadata.k", "a", Op::In, "", Kind::Type, "Operator IN requires list value, got str"},
      {"nin_empty", "metadata.k", list({}), Op::Nin, R"({"bool":{"must_not":[{"terms":{"metadata.k.keyword":[]}}]}})"},
      {"nin_int", "metadata.k", 3, Op::Nin, "", Kind::Type, "Operator NIN requires list value, got int"},
      {"any", "metadata.tags", list({"x", "y"}), Op::Any, R"({"terms":{"metadata.tags.keyword":["x","y"]}})"},
      {"any_float", "metadata.tags", 1.5, Op::Any, "", Kind::Type, "Operator ANY requires list value, got float"},
      {"all_mixed", "metadata.k", list({"a", 2}), Op::All,
       R"({"bool":{"must":[{"term":{"metadata.k.keyword":"a"}},{"term":{"metadata.k":2}}]}})"},
      {"all_empty", "metadata.k", list({}), Op::All, R"({"bool":{}})"},
      {"all_bool", "metadata.k", true, Op::All, "", Kind::Type, "Operator ALL requires list value, got bool"},
      {"array_contains_text", "metadata.tags", "x", Op::ArrayContains, R"({"term":{"metadata.tags.keyword":"x"}})"},
      {"array_contains_int", "metadata.nums", 4, Op::ArrayContains, R"({"term":{"metadata.nums":4}})"},
      // text operators on the bare key
      {"text_contains", "metadata.title", "big cat", Op::TextContains,
       R"({"match":{"metadata.title":{"query":"big cat","operator":"and"}}})"},
      {"text_contains_int", "metadata.title", 5, Op::TextContains, "", Kind::Type,
       "TEXT_CONTAINS operator requires string value, got int"},
      {"fuzzy", "metadata.name", "alpho", Op::Fuzzy,
       R"({"match":{"metadata.name":{"query":"alpho","fuzziness":"AUTO"}}})"},
      {"fuzzy_int", "metadata.name", 5, Op::Fuzzy, "", Kind::Type, "FUZZY operator requires string value, got int"},
      {"exists", "metadata.name", Value(), Op::Exists, R"({"exists":{"field":"metadata.name"}})"},
      {"none_value", "metadata.name", Value(), Op::Eq, "", Kind::Value,
       "Filter value cannot be None for operator =="},
      {"none_value_in", "metadata.name", Value(), Op::In, "", Kind::Value,
       "Filter value cannot be None for operator in"},
      // the chunk's own fields: "content" is the query field, "id" is _id
      {"content_eq", "content", "hi", Op::Eq, R"({"term":{"text.keyword":"hi"}})"},
      {"content_text_contains", "content", "hi", Op::TextContains,
       R"({"match":{"text":{"query":"hi","operator":"and"}}})"},
      {"content_exists", "content", Value(), Op::Exists, R"({"exists":{"field":"text"}})"},
      {"id_eq", "id", "c1", Op::Eq, R"({"ids":{"values":["c1"]}})"},
      {"id_ne", "id", "c1", Op::Ne, R"({"bool":{"must_not":[{"ids":{"values":["c1"]}}]}})"},
      {"id_in", "id", list({"c1", "c2"}), Op::In, R"({"ids":{"values":["c1","c2"]}})"},
      {"id_any", "id", list({"c1"}), Op::Any, R"({"ids":{"values":["c1"]}})"},
      {"id_nin", "id", list({"c1"}), Op::Nin, R"({"bool":{"must_not":[{"ids":{"values":["c1"]}}]}})"},
      {"id_all", "id", list({"c1", "c2"}), Op::All,
       R"({"bool":{"must":[{"ids":{"values":["c1"]}},{"ids":{"values":["c2"]}}]}})"},
      {"id_array_contains", "id", "c1", Op::ArrayContains, R"({"ids":{"values":["c1"]}})"},
      {"id_exists", "id", Value(), Op::Exists, R"({"exists":{"field":"_id"}})"},
      {"id_in_text", "id", "c1", Op::In, "", Kind::Type, "Operator IN requires list value, got str"},
      {"id_gt", "id", "c1", Op::Gt, "", Kind::NotImplemented,
       "Operator > is not supported on the \"id\" field; ids match exactly only"},
      {"id_fuzzy", "id", "c1", Op::Fuzzy, "", Kind::NotImplemented,
       "Operator fuzzy is not supported on the \"id\" field; ids match exactly only"},
      {"id_none", "id", Value(), Op::Eq, "", Kind::Value, "Filter value cannot be None for operator =="},
      // keys that only look like the chunk's fields stay as given
      {"metadata_id", "metadata.id", "c1", Op::Eq, R"({"term":{"metadata.id.keyword":"c1"}})"},
  };
}

// Has no state of its own; it only ties the row type to the parameterised suite.
class ClauseTable : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(ClauseTable, TranslatesOrFails) {
  const ClauseCase& c = GetParam();
  FilterClause clause{c.key, c.value, c.op};
  // An empty error text marks a row that must translate, so a failing row always has to state its
  // message.
  if (c.error.empty()) {
    // The comparison is on JSON text, so member order and spacing count as well as content. The
    // default settings supply the query field "text" and the ".keyword" suffix seen in the table.
    EXPECT_EQ(to_json(el::clause_query(clause, {})), c.expected);
    // Keeps successful rows out of the block below, which would report the lack of an exception as
    // a failure.
    return;
  }
  try {
    el::clause_query(clause, {});
    // Non-fatal, and reached only if the call above returns without throwing.
    ADD_FAILURE() << "expected an error";
  } catch (const el::TranslationError& e) {
    // Kind and message are checked apart because several messages share one kind, such as the
    // list, string and range complaints under Kind::Type.
    EXPECT_EQ(e.kind(), c.error_kind);
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// The row name becomes the test name, so a new row needs a unique one made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Operators, ClauseTable, ::testing::ValuesIn(clause_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Loops over the shared operator list, so an operator added there without a translation is caught
// even if nobody adds a table row for it.
TEST(ElasticTranslate, EveryOperatorHasARule) {
  for (Op op : vorn::core::kAllFilterOperators) {
    // Null goes to EXISTS alone, since the other operators refuse it before they reach their own
    // rule.
    Value value = op == Op::Exists ? Value() : Value("x");
    // These four demand a list. ArrayContains is left out on purpose: it takes the single element
    // to look for, so the plain "x" suits it.
    if (op == Op::In || op == Op::Nin || op == Op::Any || op == Op::All) value = list({"x"});
    // A null result means there is nothing to filter on, which a single clause must not produce.
    // An exception would fail the test too.
    EXPECT_FALSE(el::clause_query({"metadata.k", value, op}, {}).is_null()) << vorn::core::symbol(op);
  }
}

// One tree with either its expected JSON or its expected message. Unlike the clause rows, it does
// not check the error kind.
struct TreeCase {
  const char* name;
  FilterTree tree;
  std::string json;  // "null" for nothing to filter on
  std::string error{};
};

std::vector<TreeCase> tree_cases() {
  // The two leaf queries are spliced into the expected strings below, so those rows show just the
  // wrapping that each level adds.
  const std::string a = R"({"term":{"metadata.a":1}})";
  const std::string b = R"({"term":{"metadata.b":2}})";
  // Empty subtrees are dropped before the children are counted. NOT over [a, empty OR] therefore
  // has one child left and gives must_not [a], while two real children fail with "got 2". If
  // nothing is left the result is null, even under NOT. AND and OR with one remaining child return
  // it without a bool around it. OR with more children states minimum_should_match 1, so at least
  // one branch has to match. The deep error row shows that a failure in a nested clause reaches
  // the caller with its message unchanged.
  return {
      {"empty", tree(FilterCondition::And, {}), "null"},
      {"and_one_unwrapped", tree(FilterCondition::And, {eq("metadata.a", 1)}), a},
      {"or_one_unwrapped", tree(FilterCondition::Or, {eq("metadata.a", 1)}), a},
      {"and_two", tree(FilterCondition::And, {eq("metadata.a", 1), eq("metadata.b", 2)}),
       R"({"bool":{"must":[)" + a + "," + b + "]}}"},
      {"or_two", tree(FilterCondition::Or, {eq("metadata.a", 1), eq("metadata.b", 2)}),
       R"({"bool":{"should":[)" + a + "," + b + R"(],"minimum_should_match":1}})"},
      {"not_one", tree(FilterCondition::Not, {eq("metadata.a", 1)}), R"({"bool":{"must_not":[)" + a + "]}}"},
      {"not_two", tree(FilterCondition::Not, {eq("metadata.a", 1), eq("metadata.b", 2)}), "",
       "NOT condition must have exactly one filter, got 2"},
      {"not_empty_nested", tree(FilterCondition::Not, {tree(FilterCondition::And, {})}), "null"},
      {"not_counts_after_dropping_empty",
       tree(FilterCondition::Not, {eq("metadata.a", 1), tree(FilterCondition::Or, {})}),
       R"({"bool":{"must_not":[)" + a + "]}}"},
      {"and_with_empty_nested", tree(FilterCondition::And, {eq("metadata.a", 1), tree(FilterCondition::And, {})}), a},
      {"nested_three_levels",
       tree(FilterCondition::And,
            {eq("metadata.a", 1),
             tree(FilterCondition::Or, {eq("metadata.b", 2), tree(FilterCondition::Not, {eq("metadata.a", 1)})})}),
       R"({"bool":{"must":[)" + a + R"(,{"bool":{"should":[)" + b + R"(,{"bool":{"must_not":[)" + a +
           R"(]}}],"minimum_should_match":1}}]}})"},
      {"error_deep_inside", tree(FilterCondition::And, {tree(FilterCondition::Or, {FilterClause{"k", 1, Op::In}})}),
       "", "Operator IN requires list value, got int"},
  };
}

// Gives the tree rows a suite of their own, separate from the clause rows.
class TreeTable : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTable, CombinesLevels) {
  const TreeCase& c = GetParam();
  if (c.error.empty()) {
    // A tree with nothing to filter on translates to a null value, which is written as the text
    // "null", so empty trees need no branch of their own here.
    EXPECT_EQ(to_json(el::translate(c.tree, {})), c.json);
    return;
  }
  try {
    el::translate(c.tree, {});
    ADD_FAILURE() << "expected an error";
  } catch (const el::TranslationError& e) {
    // Only the text is compared, which is enough to tell the NOT count error from an error raised
    // by a nested clause.
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// A separate suite prefix and name list, so row names may repeat those of the clause table.
INSTANTIATE_TEST_SUITE_P(Combinations, TreeTable, ::testing::ValuesIn(tree_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Replaces both settings to show that neither "text" nor ".keyword" is fixed in the translator.
TEST(ElasticTranslate, SettingsChooseQueryFieldAndFieldNames) {
  el::Settings settings;
  settings.query_field = "body";
  // The hook also receives the value, which the default rule needs to tell text from numbers. This
  // one ignores it, so numbers get the suffix as well.
  settings.field_name = [](const std::string& key, const Value&) { return key + ".raw"; };
  // The two settings apply in sequence: "content" is first replaced by "body", and the hook then
  // turns that into "body.raw".
  EXPECT_EQ(to_json(el::clause_query({"content", "x", Op::Eq}, settings)), R"({"term":{"body.raw":"x"}})");
  // ALL asks the hook for a name per element, so 1 and 2 each appear with metadata.n.raw.
  EXPECT_EQ(to_json(el::clause_query({"metadata.n", list({1, 2}), Op::All}, settings)),
            R"({"bool":{"must":[{"term":{"metadata.n.raw":1}},{"term":{"metadata.n.raw":2}}]}})");
}

TEST(ElasticJson, WritesValuesAsPythonWould) {
  Value::Object obj;
  // The space after \x01 matters: a hex escape takes in as many hex digits as follow it, and the
  // space ends it.
  obj.emplace_back("s", Value("a\"b\\c\n\x01 é"));
  // A whole-number float must keep its ".0", otherwise it would read back as an integer.
  obj.emplace_back("f", Value(1.0));
  obj.emplace_back("g", Value(0.1));
  obj.emplace_back("n", Value());
  obj.emplace_back("b", Value(false));
  EXPECT_EQ(to_json(Value(std::move(obj))), "{\"s\":\"a\\\"b\\\\c\\n\\u0001 é\",\"f\":1.0,\"g\":0.1,\"n\":null,\"b\":false}");
}

}  // namespace
