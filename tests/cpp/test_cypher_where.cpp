// Cypher WHERE expressions: one row per operator and target, the names, the
// numbering across groups, the joins and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cypher/where.hpp"
#include "filter_test_support.hpp"

namespace cy = vorn::core::cypher;
using namespace filter_test;
using vorn::core::TranslationError;
using vorn::core::TranslationErrorKind;

namespace {

// One constant renderer serves all the tests; the expected texts show it writing parameters as
// $p0, $p1 and so on.
const cy::ParameterRenderer kParams;

// The result is empty when the tree holds no clause at all. "Neo4j" is the store name that appears
// in refusal messages, as the fuzzy check further down expects.
std::optional<cy::Fragment> run(const FilterTree& t, std::string_view alias = "n") {
  return cy::translate(t, alias, kParams, "Neo4j");
}

FilterClause clause(std::string key, Value value, Op op) { return {std::move(key), std::move(value), op}; }

struct Row {
  const char* name;
  FilterClause clause;
  std::string expected;  // empty: refused
};

class CypherClause : public ::testing::TestWithParam<Row> {};

TEST_P(CypherClause, TranslatesOrRefuses) {
  const Row& row = GetParam();
  // The clause stands alone in an And group, which adds no parentheses around a single child, so
  // the expected text is that of the bare clause.
  const FilterTree t = tree(FilterCondition::And, {row.clause});
  if (row.expected.empty()) {
    // Only a TranslationError is caught; any other exception leaves the body and fails the test by
    // itself.
    try {
      run(t);
      FAIL() << "expected a refusal";
    } catch (const TranslationError& e) {
      EXPECT_EQ(e.kind(), TranslationErrorKind::NotImplemented);
    }
    return;
  }
  auto got = run(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, row.expected);
  // Exists compares with no value, so it binds nothing. Each other operator binds one parameter,
  // even for a list; the pair holds the parameter's name and the number of the clause whose value
  // it takes.
  if (row.clause.op == Op::Exists) {
    EXPECT_TRUE(got->params.empty());
  } else {
    EXPECT_EQ(got->params, (std::vector<cy::Binding>{{"p0", 0}}));
  }
}

// Property names are written into the query text while values travel as parameters, so a name must
// be a plain identifier: dots, hyphens, backticks, blanks and a trailing line break are all
// refused. A "properties." prefix is dropped. The bare key "label" means the node's labels and
// takes only Eq, Ne, In and Nin; "properties.label" reaches a property of that name. Any walks the
// property's elements, while All walks the wanted values, so each of those must be present.
INSTANTIATE_TEST_SUITE_P(
    Operators, CypherClause,
    ::testing::Values(
        Row{"eq", clause("age", 1, Op::Eq), "n.age = $p0"},
        Row{"eq_prefixed", clause("properties.age", 1, Op::Eq), "n.age = $p0"},
        Row{"ne", clause("age", 1, Op::Ne), "n.age <> $p0"},
        Row{"gt", clause("age", 1, Op::Gt), "n.age > $p0"},
        Row{"gte", clause("age", 1, Op::Gte), "n.age >= $p0"},
        Row{"lt", clause("age", 1, Op::Lt), "n.age < $p0"},
        Row{"lte", clause("age", 1, Op::Lte), "n.age <= $p0"},
        Row{"in", clause("s", list({"a", "b"}), Op::In), "n.s IN $p0"},
        Row{"nin", clause("s", list({"a"}), Op::Nin), "NOT n.s IN $p0"},
        Row{"text_contains", clause("bio", "x", Op::TextContains), "n.bio CONTAINS $p0"},
        Row{"array_contains", clause("tags", "x", Op::ArrayContains), "$p0 IN n.tags"},
        Row{"any", clause("tags", list({"a"}), Op::Any), "any(__x IN n.tags WHERE __x IN $p0)"},
        Row{"all", clause("tags", list({"a"}), Op::All), "all(__x IN $p0 WHERE __x IN n.tags)"},
        Row{"exists", clause("tags", nullptr, Op::Exists), "n.tags IS NOT NULL"},
        Row{"unicode_name", clause("größe", 1, Op::Eq), "n.größe = $p0"},
        Row{"property_named_label", clause("properties.label", "x", Op::Eq), "n.label = $p0"},
        Row{"label_eq", clause("label", "Person", Op::Eq), "$p0 IN labels(n)"},
        Row{"label_ne", clause("label", "Person", Op::Ne), "NOT $p0 IN labels(n)"},
        Row{"label_in", clause("label", list({"A"}), Op::In), "any(__l IN $p0 WHERE __l IN labels(n))"},
        Row{"label_nin", clause("label", list({"A"}), Op::Nin), "NOT any(__l IN $p0 WHERE __l IN labels(n))"},
        Row{"fuzzy_property", clause("name", "x", Op::Fuzzy), ""},
        Row{"label_gt", clause("label", "x", Op::Gt), ""},
        Row{"label_contains", clause("label", "x", Op::TextContains), ""},
        Row{"label_any", clause("label", list({"x"}), Op::Any), ""},
        Row{"label_all", clause("label", list({"x"}), Op::All), ""},
        Row{"label_array_contains", clause("label", "x", Op::ArrayContains), ""},
        Row{"label_exists", clause("label", nullptr, Op::Exists), ""},
        Row{"label_fuzzy", clause("label", "x", Op::Fuzzy), ""},
        Row{"nested_path", clause("a.b", 1, Op::Eq), ""},
        Row{"prefixed_nested_path", clause("properties.a.b", 1, Op::Eq), ""},
        Row{"bare_prefix", clause("properties.", 1, Op::Eq), ""},
        Row{"leading_digit", clause("1st", 1, Op::Eq), ""},
        Row{"hyphen", clause("first-name", 1, Op::Eq), ""},
        Row{"injection", clause("x = 1 OR true //", 1, Op::Eq), ""},
        Row{"backtick", clause("a`b", 1, Op::Eq), ""},
        Row{"trailing_line_break", clause("name\n", 1, Op::Eq), ""},
        Row{"empty", clause("", 1, Op::Eq), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CypherWhere, GroupsJoinAndNumberDepthFirst) {
  const FilterClause a = eq("a", 1), b = eq("b", 2), c = eq("c", 3);
  EXPECT_EQ(run(tree(FilterCondition::And, {a, b}))->text, "(n.a = $p0 AND n.b = $p1)");
  EXPECT_EQ(run(tree(FilterCondition::Or, {a, b}))->text, "(n.a = $p0 OR n.b = $p1)");
  // A group with one child is written without parentheses or a joining word. Not always adds its
  // own pair, which is why two children under it end up in double parentheses.
  EXPECT_EQ(run(tree(FilterCondition::Or, {a}))->text, "n.a = $p0");
  EXPECT_EQ(run(tree(FilterCondition::Not, {a}))->text, "NOT (n.a = $p0)");
  EXPECT_EQ(run(tree(FilterCondition::Not, {a, b}))->text, "NOT ((n.a = $p0 AND n.b = $p1))");
  // Numbers run through the inner group first, so a and b take 0 and 1 and c continues with 2
  // instead of starting again.
  const auto nested = run(tree(FilterCondition::And, {tree(FilterCondition::Or, {a, b}), c}));
  EXPECT_EQ(nested->text, "((n.a = $p0 OR n.b = $p1) AND n.c = $p2)");
  EXPECT_EQ(nested->params, (std::vector<cy::Binding>{{"p0", 0}, {"p1", 1}, {"p2", 2}}));
}

TEST(CypherWhere, EmptyGroupsVanishAndExistsKeepsItsNumber) {
  EXPECT_FALSE(run(tree(FilterCondition::And, {})));
  // The empty Not yields nothing, which leaves its parent empty as well, so the whole translation
  // has no result.
  EXPECT_FALSE(run(tree(FilterCondition::And, {tree(FilterCondition::Not, {})})));
  // The empty Not takes no number, but the Exists clause does although it binds nothing: a is 0, t
  // is 1, and b therefore gets $p2. Numbers thus follow a clause's place in the tree, not its
  // place in the parameter list.
  const auto got =
      run(tree(FilterCondition::And, {eq("a", 1), tree(FilterCondition::Not, {}), clause("t", nullptr, Op::Exists),
                                      eq("b", 2)}));
  EXPECT_EQ(got->text, "(n.a = $p0 AND n.t IS NOT NULL AND n.b = $p2)");
  EXPECT_EQ(got->params, (std::vector<cy::Binding>{{"p0", 0}, {"p2", 2}}));
}

TEST(CypherWhere, ElevenClausesNumberInDecimal) {
  std::vector<FilterNode> children;
  // The same key each time shows that repeated keys still get separate parameters.
  for (int i = 0; i < 11; ++i) children.emplace_back(eq("k", i));
  const auto got = run(tree(FilterCondition::And, children));
  // The closing parenthesis in the search text makes sure $p10 is the last clause of the group.
  EXPECT_NE(got->text.find("n.k = $p10)"), std::string::npos);
  EXPECT_EQ(got->params.back(), (cy::Binding{"p10", 10}));
}

TEST(CypherWhere, AliasAppearsInEveryForm) {
  const auto got = run(tree(FilterCondition::And, {eq("w", 1), eq("label", "KNOWS")}), "r");
  // The label form has to use the alias inside labels() too, not only before property names.
  EXPECT_EQ(got->text, "(r.w = $p0 AND $p1 IN labels(r))");
}

TEST(CypherWhere, RefusalsNameKeyAndOperator) {
  try {
    // The refused clause sits inside a nested group after a valid one, so the error must carry its
    // key out through both levels.
    run(tree(FilterCondition::And, {eq("a", 1), tree(FilterCondition::Or, {clause("a.b", 1, Op::Gt)})}));
    FAIL();
  } catch (const TranslationError& e) {
    // Only the part naming the key and operator is compared, leaving the rest of the message free
    // to change.
    EXPECT_NE(std::string(e.what()).find("'a.b' (operator '>')"), std::string::npos) << e.what();
  }
  try {
    run(tree(FilterCondition::And, {clause("name", "x", Op::Fuzzy)}));
    FAIL();
  } catch (const TranslationError& e) {
    // Here the whole message is fixed, including the store name handed over by run.
    EXPECT_EQ(std::string(e.what()),
              "Operator 'fuzzy' is not supported by Neo4j. Consider using TEXT_CONTAINS for substring matching or "
              "implement fuzzy logic at the application layer.");
  }
}

TEST(CypherNames, AliasAndGraphIdentifier) {
  // An alias must begin with an ASCII letter or underscore but may continue with other letters, so
  // "Nß" passes and "ß" does not. Bytes that are not valid UTF-8 are refused.
  for (const char* ok : {"n", "_", "n_1", "Nß", "a日本"}) EXPECT_TRUE(cy::is_alias_name(ok)) << ok;
  for (const char* bad : {"", "1n", "n-1", "a b", "a.b", "a`", "n\n", "ß", "a\xff"})
    EXPECT_FALSE(cy::is_alias_name(bad)) << bad;
  // Graph identifiers are stricter: ASCII throughout, so "aß" fails here although the same form
  // passes as an alias.
  for (const char* ok : {"Person", "_x", "KNOWS_2"}) EXPECT_TRUE(cy::is_graph_identifier(ok)) << ok;
  for (const char* bad : {"", "1a", "a-b", "a b", "a`b", "ß", "aß", "name\n", " "})
    EXPECT_FALSE(cy::is_graph_identifier(bad)) << bad;
}

}  // namespace
