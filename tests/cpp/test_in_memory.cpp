/*
 * Exercises the in-memory store from single values up to large tables: comparison of Datum values,
 * filter operators, the equality index, row storage and its vector matrix, columns, listing order,
 * fuzzy ranking and vector ranking. Many tests reach one answer by two routes and demand equality,
 * such as index against full scan, columns against rows, split work against one pass, and in-place
 * changes against rows made anew. The helpers at the top build values, rows and one-clause
 * filters. Random tests use fixed seeds, and a model kept beside the table or index must receive
 * the same writes in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/fuzzy/fuzzy.hpp"
#include "core/in_memory/chunk_table.hpp"
#include "core/in_memory/vector_kernel.hpp"
#include "id_test_support.hpp"

using namespace vorn::core;
using namespace vorn::core::in_memory;

namespace {

// These one-letter builders keep the tables below readable: each makes a Datum of one fixed kind,
// so a test states the kind as well as the value, which matters where 1, 1.0 and true compare
// equal.
Datum T(const char* s) { return Datum::text(s); }
Datum I(std::int64_t i) { return Datum::integer(i); }
Datum F(double f) { return Datum::real(f); }
Datum B(bool b) { return Datum::boolean(b); }
Datum L(std::vector<Datum> items) { return Datum::sequence(Datum::Kind::List, std::move(items)); }
// Splits the pairs into two parallel vectors, so keys[i] belongs to values[i] and the members keep
// the order given.
Datum M(std::vector<std::pair<const char*, Datum>> members) {
  std::vector<Datum> keys, values;
  for (auto& [k, v] : members) {
    keys.push_back(T(k));
    values.push_back(std::move(v));
  }
  return Datum::map(std::move(keys), std::move(values));
}

// A null content pointer makes a row with null content and length 0. The length counts code
// points, not bytes, so it must come from code_point_count and not from the string's size. The
// vector stays unset until set_vector is called.
Row make_row(const std::string& id, Datum metadata, const char* content = "text") {
  Row r;
  r.id = Datum::text(id);
  r.content = content ? Datum::text(content) : Datum();
  r.content_length = content ? static_cast<std::uint32_t>(code_point_count(content)) : 0;
  r.metadata = std::move(metadata);
  return r;
}

// Fills state, dimension, norm and values together, since they describe one vector. The squares
// are added in double and rounded to float once at the end; {1, 2} gives the square root of 5. The
// values stay in the row's own buffer until the table takes the row.
void set_vector(Row& r, std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  r.vector.state = StoredVector::State::Ok;
  r.vector.dim = static_cast<std::uint32_t>(v.size());
  r.vector.norm = static_cast<float>(std::sqrt(s));
  r.vector.own = std::move(v);
}

FilterTree tree_of(FilterCondition c, std::vector<FilterNode> children) { return FilterTree{c, std::move(children)}; }
// The value defaults to null, which suits Exists and also expresses a comparison with null.
FilterNode clause(const char* key, FilterOperator op, Value v = Value()) { return FilterClause{key, std::move(v), op}; }

// Wraps the clause in an And group of one, so the answer is the clause's own. Exceptions from
// matching pass through to the caller.
bool eval(const Row& row, const char* key, FilterOperator op, Value v = Value()) {
  CompiledFilter f(tree_of(FilterCondition::And, {clause(key, op, std::move(v))}));
  return f.matches(row);
}

}  // namespace

TEST(InMemoryDatum, EqualityAcrossNumberKindsAndNotText) {
  EXPECT_TRUE(equals(I(1), F(1.0)));
  EXPECT_TRUE(equals(I(1), B(true)));
  EXPECT_TRUE(equals(F(0.0), B(false)));
  EXPECT_FALSE(equals(I(1), T("1")));
  // The integer is 2**53 + 1, which no double holds. Converting it would round it to 2**53 and
  // wrongly make the two equal.
  EXPECT_FALSE(equals(I(9007199254740993), F(9007199254740992.0)));  // exact, as the host compares
  EXPECT_TRUE(equals(L({I(1), T("a")}), L({F(1.0), T("a")})));
  // The items are the same, but a list and a tuple are different kinds.
  EXPECT_FALSE(equals(L({I(1)}), Datum::sequence(Datum::Kind::Tuple, {I(1)})));
  EXPECT_FALSE(equals(F(NAN), F(NAN)));
  // Values that compare equal must hash alike, or a hash table keyed by Datum would look for 1.0
  // in a place where 1 was never put.
  EXPECT_EQ(I(1).hash(), F(1.0).hash());
  EXPECT_EQ(B(true).hash(), I(1).hash());
}

TEST(InMemoryDatum, OrderingRefusesMixedKinds) {
  // The result is a sign wrapped in an optional: -1, 0 or 1 when the values can be ordered, empty
  // when they cannot.
  EXPECT_EQ(order(T("c"), T("b")), 1);
  EXPECT_EQ(order(B(true), I(1)), 0);
  EXPECT_FALSE(order(T("abc"), I(10)).has_value());
  EXPECT_FALSE(order(L({I(5)}), I(1)).has_value());
  // When one list is a prefix of the other, the shorter one comes first.
  EXPECT_EQ(order(L({I(1), I(2)}), L({I(1), I(2), I(3)})), -1);
  // The first items tie, so the second pair decides, and a text has no order against a number.
  EXPECT_FALSE(order(L({I(1), T("a")}), L({I(1), I(2)})).has_value());
  // The total order of listings: numbers before texts, NaN after numbers.
  EXPECT_LT(sort_compare(I(5), T("a")), 0);
  // sort_compare always needs an answer, as a sort cannot work with pairs that have none. NaN
  // therefore gets a fixed place after the numbers.
  EXPECT_LT(sort_compare(F(1e300), F(NAN)), 0);
  EXPECT_EQ(sort_compare(M({}), L({}).items().empty() ? M({}) : M({})), 0);
}

TEST(InMemoryDatum, IntegersBeyond64BitsCompareExactly) {
  // Keeps the exact digits along with the nearest double, which may be shared by neighbouring
  // integers.
  const auto big = [](const char* digits) { return Datum::big_integer(digits, std::strtod(digits, nullptr)); };
  const Datum two64 = big("18446744073709551616"), two64_1 = big("18446744073709551617");
  const Datum below_min = big("-9223372036854775809");
  EXPECT_TRUE(equals(two64, F(18446744073709551616.0)));
  EXPECT_FALSE(equals(two64_1, F(18446744073709551616.0)));  // its double rounds to 2**64
  EXPECT_EQ(order(two64_1, F(18446744073709551616.0)), 1);
  EXPECT_FALSE(equals(below_min, I(INT64_MIN)));  // its double is -2**63
  EXPECT_EQ(order(below_min, I(INT64_MIN)), -1);
  EXPECT_EQ(order(I(INT64_MAX), two64), -1);
  // For negative numbers the one with more digits is the smaller, so a comparison of digit counts
  // has to turn round with the sign.
  EXPECT_EQ(order(big("-100000000000000000000000"), big("-99999999999999999999999")), -1);
  EXPECT_EQ(order(two64, F(INFINITY)), -1);
  EXPECT_EQ(order(below_min, F(-1.5)), -1);
  EXPECT_FALSE(order(two64, F(NAN)).has_value());
  // The hash of a wide integer agrees with that of the double equal to it, as for small numbers.
  EXPECT_EQ(two64.hash(), F(18446744073709551616.0).hash());
  EXPECT_LT(sort_compare(below_min, I(INT64_MIN)), 0);
}

// The operator table, null rules included: (field value or absent, operator, filter value, expected).
struct OpCase {
  const char* name;
  // Empty means that the metadata has no such member. That is kept apart from a member holding
  // null, which would be a Datum.
  std::optional<Datum> field;
  FilterOperator op;
  Value value;
  bool expected;
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class InMemoryOperators : public ::testing::TestWithParam<OpCase> {};

TEST_P(InMemoryOperators, MatchesTheTable) {
  const OpCase& c = GetParam();
  // An absent field becomes an empty map, so the lookup of "metadata.f" finds nothing.
  Row row = make_row("c1", c.field ? M({{"f", *c.field}}) : M({}));
  EXPECT_EQ(eval(row, "metadata.f", c.op, c.value), c.expected);
}

using Op = FilterOperator;
// Ne matches an absent field but Nin does not, and a plain text is no list for In, so In is false
// and Nin true. All with an empty list holds because no item can fail it. Fuzzy measures the whole
// field: "machine learning" is part of the longer text, but the 12 characters before it count as
// edits. Comparing a text with a number is false and raises nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, InMemoryOperators,
    ::testing::Values(
        OpCase{"eq_null_matches_absent", std::nullopt, Op::Eq, Value(), true},
        OpCase{"ne_null_matches_present", T("x"), Op::Ne, Value(), true},
        OpCase{"ne_value_matches_absent", std::nullopt, Op::Ne, Value("archived"), true},
        OpCase{"nin_absent_false", std::nullopt, Op::Nin, Value(Value::Array{Value("archived")}), false},
        OpCase{"exists_absent_false", std::nullopt, Op::Exists, Value(), false},
        OpCase{"exists_present", I(0), Op::Exists, Value(), true},
        OpCase{"int_eq_float", I(1), Op::Eq, Value(1.0), true},
        OpCase{"int_eq_true", I(1), Op::Eq, Value(true), true},
        OpCase{"int_ne_text", I(1), Op::Eq, Value("1"), false},
        OpCase{"true_not_gt_1", B(true), Op::Gt, Value(1), false},
        OpCase{"true_gte_1", B(true), Op::Gte, Value(1), true},
        OpCase{"text_gt_number_false", T("abc"), Op::Gt, Value(10), false},
        OpCase{"text_gt_text", T("c"), Op::Gt, Value("b"), true},
        OpCase{"list_gt_number_false", L({I(5)}), Op::Gt, Value(1), false},
        OpCase{"list_eq_scalar_false", L({T("a"), T("b")}), Op::Eq, Value("a"), false},
        OpCase{"list_eq_list", L({T("a"), T("b")}), Op::Eq, Value(Value::Array{Value("a"), Value("b")}), true},
        OpCase{"list_eq_other_order", L({T("a"), T("b")}), Op::Eq, Value(Value::Array{Value("b"), Value("a")}), false},
        OpCase{"array_contains", L({T("a"), T("b")}), Op::ArrayContains, Value("a"), true},
        OpCase{"any", L({T("a"), T("b")}), Op::Any, Value(Value::Array{Value("b"), Value("z")}), true},
        OpCase{"all", L({T("a"), T("b")}), Op::All, Value(Value::Array{Value("a")}), true},
        OpCase{"all_empty", L({T("a")}), Op::All, Value(Value::Array{}), true},
        OpCase{"in_list_field_false", L({T("a"), T("b")}), Op::In, Value(Value::Array{Value("a"), Value("b")}), false},
        OpCase{"in", T("a"), Op::In, Value(Value::Array{Value("a"), Value("b")}), true},
        OpCase{"in_text_false", T("a"), Op::In, Value("abc"), false},
        OpCase{"nin_text_true", T("a"), Op::Nin, Value("abc"), true},
        OpCase{"all_scalar_false", T("a"), Op::All, Value(Value::Array{Value("a")}), false},
        OpCase{"any_scalar_false", T("a"), Op::Any, Value(Value::Array{Value("a")}), false},
        OpCase{"text_contains_case", T("machine learning"), Op::TextContains, Value("Machine"), false},
        OpCase{"text_contains", T("machine learning"), Op::TextContains, Value("learning"), true},
        OpCase{"text_contains_empty", T("x"), Op::TextContains, Value(""), true},
        OpCase{"text_contains_absent", std::nullopt, Op::TextContains, Value("x"), false},
        OpCase{"fuzzy_one_typo", T("Machine Learning"), Op::Fuzzy, Value("machine lerning"), true},
        OpCase{"fuzzy_far", T("dog"), Op::Fuzzy, Value("cat"), false},
        OpCase{"fuzzy_empty_filter", T("a"), Op::Fuzzy, Value(""), true},
        OpCase{"fuzzy_empty_field", T(""), Op::Fuzzy, Value("ab"), false},
        OpCase{"fuzzy_number_false", I(5), Op::Fuzzy, Value("5"), false},
        OpCase{"fuzzy_whole_text", T("AI contains machine learning"), Op::Fuzzy, Value("machine learning"), false},
        OpCase{"map_array_contains_key", M({{"name", T("x")}}), Op::ArrayContains, Value("name"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InMemoryFilter, TypeErrorsNameTheKinds) {
  Row row = make_row("c1", M({{"text", T("machine learning")}, {"tags", L({T("a")})}, {"n", I(5)}}));
  try {
    eval(row, "metadata.text", Op::ArrayContains, Value("learning"));
    // Reached only if no exception came; without it a filter that quietly returned false would
    // pass.
    FAIL();
  } catch (const FilterTypeError& e) {
    EXPECT_STREQ(e.what(),
                 "ARRAY_CONTAINS operator requires an array field value, got str. Use TEXT_CONTAINS for string fields.");
  }
  try {
    eval(row, "metadata.tags", Op::TextContains, Value("a"));
    FAIL();
  } catch (const FilterTypeError& e) {
    EXPECT_STREQ(e.what(),
                 "TEXT_CONTAINS operator requires a string field value, got list. Use ARRAY_CONTAINS for array fields.");
  }
  try {
    eval(row, "metadata.text", Op::TextContains, Value(5));
    FAIL();
  } catch (const FilterTypeError& e) {
    EXPECT_STREQ(e.what(), "TEXT_CONTAINS operator requires a string filter value, got int.");
  }
  // No short-circuit past a clause that can raise.
  CompiledFilter f(tree_of(FilterCondition::And, {clause("metadata.text", Op::Eq, Value("nope")),
                                                  clause("metadata.n", Op::TextContains, Value("x"))}));
  // The first clause is already false, which settles an And, yet the second must still be
  // evaluated: it asks for text in the integer n, and that error may not depend on the order of
  // clauses.
  EXPECT_THROW(f.matches(row), FilterTypeError);
}

TEST(InMemoryFilter, GroupsAndPaths) {
  Row row = make_row("c1", M({{"user", M({{"name", T("ann")}})}, {"a.b", I(1)}, {"tags", L({T("x")})}}));
  // A group without children puts no condition on a row, so it matches whatever its connective is,
  // Not included.
  EXPECT_TRUE(CompiledFilter(tree_of(FilterCondition::Or, {})).matches(row));
  EXPECT_TRUE(CompiledFilter(tree_of(FilterCondition::Not, {})).matches(row));
  // A Not group takes one child at most. The error comes from building the filter, before any row
  // is looked at.
  EXPECT_THROW(CompiledFilter(tree_of(FilterCondition::Not, {clause("id", Op::Eq, Value("c1")),
                                                             clause("id", Op::Eq, Value("c2"))})),
               std::invalid_argument);
  EXPECT_FALSE(CompiledFilter(tree_of(FilterCondition::Not, {clause("id", Op::Eq, Value("c1"))})).matches(row));
  // After the "metadata." prefix each dot steps into a nested map, here from user to name.
  EXPECT_TRUE(eval(row, "metadata.user.name", Op::Eq, Value("ann")));
  EXPECT_TRUE(eval(row, "a.b", Op::Eq, Value(1)));           // a bare key is one top-level entry
  EXPECT_FALSE(eval(row, "metadata.a.b", Op::Exists));        // not a nested path
  EXPECT_FALSE(eval(row, "metadata.tags.0", Op::Exists));     // lists are not indexed
  EXPECT_TRUE(eval(row, "content", Op::Eq, Value("text")));
  // The score is addressed by a name of its own, like id and content, and this row has none.
  EXPECT_FALSE(eval(row, "score", Op::Exists));
}

TEST(InMemoryIndex, RecordsScalarsReplacesAndRemoves) {
  EqIndex index({"metadata.category", "metadata.tags"});
  Row c1 = make_row("c1", M({{"category", T("a")}, {"tags", L({T("x")})}}));
  index.index("c1", c1);
  // A lookup answers two questions: whether the index can speak for this field and value at all,
  // and if so which ids it holds. Callers must test answered before they read ids.
  auto found = index.lookup("metadata.category", T("a"));
  ASSERT_TRUE(found.answered);
  EXPECT_EQ(found.ids->count("c1"), 1u);
  EXPECT_FALSE(index.lookup("metadata.status", T("a")).answered);
  // Rows without the field match a comparison with null, but the index does not record them.
  // Answering here would lose those rows, so the caller has to scan.
  EXPECT_FALSE(index.lookup("metadata.category", Datum()).answered);
  // A list value is not recorded, and a list lookup is not answered.
  EXPECT_FALSE(index.lookup("metadata.tags", L({T("x")})).answered);
  // Two fields are indexed, but the tags value is a list, so the category is the one entry.
  EXPECT_EQ(index.reverse().at("c1").size(), 1u);

  Row c1b = make_row("c1", M({{"category", I(1)}}));
  index.index("c1", c1b);
  found = index.lookup("metadata.category", T("a"));
  EXPECT_TRUE(found.answered);
  // Answered with a null pointer means that no row holds the value, which is a definite result,
  // unlike an unanswered lookup.
  EXPECT_EQ(found.ids, nullptr);
  // The row now holds the integer 1, and true and 1.0 find it because equal values share a bucket.
  EXPECT_EQ(index.lookup("metadata.category", B(true)).ids->count("c1"), 1u);
  EXPECT_EQ(index.lookup("metadata.category", F(1.0)).ids->count("c1"), 1u);
  index.remove("c1");
  // Both directions must be emptied; a leftover on either side would be a stale entry for an id
  // that is gone.
  EXPECT_TRUE(index.forward().empty());
  EXPECT_TRUE(index.reverse().empty());
}

// Indexing a row again records what the row holds now: a value of another
// kind (1, 1.0, true) or sign (0.0, -0.0) replaces the recorded one even
// though they are equal, and an unchanged row leaves the entries as they are.
TEST(InMemoryIndex, IndexingAgainRecordsTheRowsOwnValues) {
  EqIndex index({"metadata.a", "metadata.b"});
  struct Step {
    Datum a;
    std::optional<Datum> b;
  };
  // Consecutive steps are chosen to be equal yet different, such as 1, 1.0 and true, or 0.0 and
  // -0.0, with unchanged repeats and a vanishing b between them. An index that skipped the write
  // on equality alone would keep the old kind or sign.
  const std::vector<Step> steps = {{I(1), T("x")}, {I(1), T("x")}, {F(1.0), T("x")}, {B(true), T("x")},
                                   {B(true), std::nullopt}, {F(0.0), T("y")}, {F(-0.0), T("y")}, {F(-0.0), T("y")}};
  for (const Step& step : steps) {
    std::vector<std::pair<const char*, Datum>> members{{"a", step.a}};
    if (step.b) members.emplace_back("b", *step.b);
    Row row = make_row("c1", M(members));
    // records tells whether the entries already match a row exactly. No step uses "other", so the
    // answer is false before each write.
    EXPECT_FALSE(index.records("c1", make_row("c1", M({{"a", T("other")}}))));
    index.index("c1", row);
    EXPECT_TRUE(index.records("c1", row));
    // Copied into a local, so that the reference taken from it stays valid for the rest of the
    // step.
    const auto reverse = index.reverse();
    const auto& entries = reverse.at("c1");
    ASSERT_EQ(entries.size(), step.b ? 2u : 1u);
    EXPECT_EQ(entries[0].second.kind(), step.a.kind());
    if (step.a.kind() == Datum::Kind::Float) {
      // 0.0 == -0.0 is true, so an equality check could not see a lost sign.
      EXPECT_EQ(std::signbit(entries[0].second.as_float()), std::signbit(step.a.as_float()));
    }
    if (step.b) {
      EXPECT_EQ(index.lookup("metadata.b", *step.b).ids->count("c1"), 1u);
    } else {
      // With b gone from the row, its old bucket must be gone as well, and not merely be empty.
      EXPECT_EQ(index.lookup("metadata.b", T("x")).ids, nullptr);
    }
  }
}

// What an index holds, as comparable lines: each bucket's ids and each id's
// recorded values (with their kinds and signs), field by field.
static std::vector<std::string> index_lines(const EqIndex& index) {
  // Writes the kind before the value, so that 1, 1.0 and true give different lines although they
  // compare equal. A float with its sign bit set gets an extra minus, which keeps -0.0 apart from
  // 0.0.
  auto shown = [](const Datum& d) {
    std::string out = std::to_string(static_cast<int>(d.kind())) + ":";
    if (d.is_text()) return out + d.text();
    if (d.kind() == Datum::Kind::Float && std::signbit(d.as_float())) out += "-";
    return out + std::to_string(d.number());
  };
  std::vector<std::string> lines;
  for (const auto& [field, buckets] : index.forward())
    for (const auto& [value, ids] : buckets)
      for (const std::string& id : ids) lines.push_back("bucket " + field + " " + shown(value) + " " + id);
  for (const auto& [id, entries] : index.reverse())
    for (const auto& [field, value] : entries) lines.push_back("record " + id + " " + field + " " + shown(value));
  // The two indexes may walk their maps in different orders after different histories, so the
  // lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// index_new() takes the rows of a create as new to the index; whatever the
// index held before (entries a change from outside left behind) and however
// the rows repeat, it must end as index() row by row leaves it: an id never
// in two buckets of a field, a replaced id without its old entries.
TEST(InMemoryIndex, IndexingNewRowsEndsAsIndexingEachDoes) {
  struct Case {
    const char* name;
    std::vector<Row> before;  // indexed one by one first
    std::vector<Row> rows;    // then as new rows
  };
  std::vector<Case> cases;
  // Lists and NaN are not recorded, so c3 leaves no entry at all and c4 leaves its b alone.
  cases.push_back({"all new", {},
                   {make_row("c1", M({{"a", T("x")}, {"b", I(1)}})), make_row("c2", M({{"a", T("x")}})),
                    make_row("c3", M({{"b", L({T("x")})}})), make_row("c4", M({{"a", F(NAN)}, {"b", F(-0.0)}}))}});
  // c1 comes back with another value and without b: it must leave the bucket of "x", enter that of
  // "y" and lose its entry for b. c2 comes back unchanged and must not be entered twice.
  cases.push_back({"a row given twice", {},
                   {make_row("c1", M({{"a", T("x")}, {"b", I(1)}})), make_row("c2", M({{"a", T("x")}})),
                    make_row("c1", M({{"a", T("y")}})), make_row("c2", M({{"a", T("x")}}))}});
  cases.push_back({"recorded under another value", {make_row("c1", M({{"a", T("x")}, {"b", I(1)}}))},
                   {make_row("c1", M({{"a", T("y")}, {"b", I(2)}}))}});
  cases.push_back({"recorded, now absent", {make_row("c1", M({{"a", T("x")}, {"b", I(1)}}))},
                   {make_row("c0", M({{"a", T("x")}})), make_row("c1", M({{"a", T("x")}}))}});
  cases.push_back({"recorded, now not a key", {make_row("c1", M({{"b", I(1)}}))},
                   {make_row("c1", M({{"b", L({I(1)})}}))}});
  cases.push_back({"recorded under the same value", {make_row("c1", M({{"a", T("x")}}))},
                   {make_row("c1", M({{"a", T("x")}}))}});
  cases.push_back({"recorded under an equal value of another kind", {make_row("c1", M({{"a", I(1)}, {"b", F(0.0)}}))},
                   {make_row("c1", M({{"a", F(1.0)}, {"b", F(-0.0)}}))}});
  // The first field is new for this id while the second is recorded already, so finding nothing
  // under the first field must not be taken as proof that the whole row is new.
  cases.push_back({"second field recorded under another value", {make_row("c1", M({{"b", I(1)}}))},
                   {make_row("c1", M({{"a", T("new")}, {"b", I(2)}}))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both indexes get the same earlier rows through index(), so any difference at the end comes
    // from the way the later rows were added.
    EqIndex one_by_one({"metadata.a", "metadata.b"}), bulk({"metadata.a", "metadata.b"});
    for (const Row& row : c.before) {
      one_by_one.index(row.id.text(), row);
      bulk.index(row.id.text(), row);
    }
    std::vector<const Row*> rows;
    for (const Row& row : c.rows) {
      one_by_one.index(row.id.text(), row);
      rows.push_back(&row);
    }
    // Reserves for the whole create before the first part arrives.
    bulk.reserve_new(rows.size());
    // With four rows the halves are two and two, so the rows given twice repeat across the
    // hand-overs. With a single row, 1 / 2 is 0 and the first hand-over is an empty span, which
    // must do nothing.
    bulk.index_new(std::span<const Row* const>(rows).first(rows.size() / 2));  // in two hand-overs
    bulk.index_new(std::span<const Row* const>(rows).subspan(rows.size() / 2));
    EXPECT_EQ(index_lines(bulk), index_lines(one_by_one));
  }
}

// Ids come and go at reused slots: through random indexing, bulk indexing
// and removal, every bucket holds exactly the ids whose rows hold its value
// now, count() answers for its own bucket only, and entries() counts them.
// A few pairs of the ids share a hash (told apart by their texts alone).
TEST(InMemoryIndex, BucketsFollowTheRowsThroughReusedSlots) {
  EqIndex index({"metadata.a", "metadata.b"});
  std::vector<std::string> ids = ids_sharing_hashes(4, "id-sharing-a-hash-");
  for (int i = static_cast<int>(ids.size()); i < 40; ++i) ids.push_back("id" + std::to_string(i));
  // The last value is a list: a row may hold it, but the index must leave it out. The numbers 0 to
  // 3 therefore count as indexed, 4 as present but not recorded, and 5, drawn below, as absent.
  const std::vector<Datum> values = {T("x"), T("y"), I(1), I(2), L({I(1)})};
  std::map<std::string, std::map<std::string, int>> model;  // id -> field -> value number
  std::uint32_t seed = 11;
  // A small linear congruential generator; the comma first advances the seed and then yields the
  // result. The low bits of such a generator repeat quickly, so the lowest eight are dropped.
  auto next = [&](std::uint32_t n) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % n; };
  std::vector<Row> batch;
  for (int step = 0; step < 4000; ++step) {
    const std::string id = ids[next(40)];
    // An id is removed only while no rows are waiting. Otherwise the model would forget an id
    // whose row is still in the batch and would enter the index later.
    if (batch.empty() && next(4) == 0) {
      index.remove(id);
      model.erase(id);
      continue;
    }
    const int a = static_cast<int>(next(6)), b = static_cast<int>(next(6));  // 5: absent
    std::vector<std::pair<const char*, Datum>> members;
    if (a < 5) members.emplace_back("a", values[a]);
    if (b < 5) members.emplace_back("b", values[b]);
    batch.push_back(make_row(id, M(members)));
    // The model is replaced at once, even though the row may wait in the batch. If an id repeats
    // within a batch, its last row counts in both.
    auto& fields = model[id];
    fields.clear();
    if (a < 4) fields["metadata.a"] = a;
    if (b < 4) fields["metadata.b"] = b;
    // An id without an indexed value has no entry in the index, so the model drops it as well.
    if (fields.empty()) model.erase(id);
    if (next(2) == 0 || batch.size() == 8) {  // one by one, or a few rows as new ones
      // The pointers are taken only now, as a batch that still grows may move its rows.
      std::vector<const Row*> rows;
      for (const Row& row : batch) rows.push_back(&row);
      if (rows.size() == 1) index.index(id, batch.front());
      else index.index_new(rows);
      batch.clear();
    }
    // While rows are waiting the index lags behind the model, so the two are compared only after
    // the batch has been handed over.
    if (!batch.empty()) continue;
    std::size_t entries = 0;
    for (const std::string field : {"metadata.a", "metadata.b"})
      for (int v = 0; v < 4; ++v) {
        std::set<std::string> expected;
        for (const auto& [mid, fields] : model)
          if (auto it = fields.find(field); it != fields.end() && it->second == v) expected.insert(mid);
        const EqIndex::Lookup found = index.lookup(field, values[v]);
        ASSERT_TRUE(found.answered);
        std::set<std::string> got;
        if (found.ids)
          for (const std::string& member : *found.ids) got.insert(member);
        ASSERT_EQ(got, expected) << field << " " << v << " at step " << step;
        // Asks this bucket about each id in the model, including those that belong in other
        // buckets. Ids that share a hash must be told apart here, or count would report a member
        // that is not there.
        for (const auto& [mid, fields] : model) EXPECT_EQ(found.ids && found.ids->count(mid), expected.count(mid) == 1);
        entries += expected.size();
      }
    // The total must equal the sum over the buckets, which reveals entries that were counted twice
    // or not released.
    ASSERT_EQ(index.entries(), entries);
  }
}

TEST(InMemoryIndex, LeavesNaNOut) {
  EqIndex index({"k"});
  // NaN is not equal to itself, so a bucket for it could not be found again, and each write would
  // add one more. Three writes leave nothing behind.
  for (int i = 0; i < 3; ++i) index.index("n" + std::to_string(i), make_row("n", M({{"k", F(NAN)}})));
  EXPECT_TRUE(index.forward().empty());
  EXPECT_TRUE(index.reverse().empty());
  EXPECT_FALSE(index.lookup("k", F(NAN)).answered);
}

TEST(InMemoryTable, LongVectorsAndClearLeaveNoRowsBehind) {
  ChunkTable table;
  Row row = make_row("a", M({}));
  set_vector(row, std::vector<float>(1'000'000, 0.5f));
  // reserve looks at rows that are still complete, so the pointer is passed before put moves the
  // row away.
  const Row* batch[] = {&row};
  table.reserve(batch);
  table.put(std::move(row), nullptr);
  Row other = make_row("b", M({}));
  set_vector(other, std::vector<float>(1'000'000, 0.25f));
  // This row was not announced by reserve, so put has to make room for it by itself without
  // disturbing the first row's values.
  table.put(std::move(other), nullptr);
  EXPECT_EQ(table.vector_of(table.find("a")->row)[999'999], 0.5f);
  EXPECT_EQ(table.vector_of(table.find("b")->row)[0], 0.25f);
  table.clear();
  Row small = make_row("c", M({}));
  set_vector(small, {1.0f, 2.0f});
  table.put(std::move(small), nullptr);
  // The dimension comes from the rows stored after clear; the million of the earlier vectors must
  // not stay behind.
  EXPECT_EQ(table.matrix_dim(), 2u);
  EXPECT_EQ(table.vector_of(table.find("c")->row)[1], 2.0f);
}

// The change counter moves with every write that changes what a scan would
// find (a listing made later reuses a scan's rows only while it stays), and
// with nothing else.
TEST(InMemoryTable, EveryWriteAndNoReadChangesTheCounter) {
  // Each case starts from the same three rows with a column already built, so that writes also
  // have a column to keep in step.
  auto filled = [] {
    auto table = std::make_unique<ChunkTable>();
    for (const char* id : {"a", "b", "c"}) table->put(make_row(id, M({{"k", I(1)}})), nullptr);
    table->column(FieldPath("metadata.k"));
    return table;
  };
  struct Case {
    const char* name;
    std::function<void(ChunkTable&)> step;
    // Tells whether the counter must differ after the step.
    bool changes;
  };
  const std::vector<Case> cases = {
      {"put a new row", [](ChunkTable& t) { t.put(make_row("d", M({})), nullptr); }, true},
      {"put a stored id", [](ChunkTable& t) { t.put(make_row("b", M({{"k", I(2)}})), nullptr); }, true},
      {"put_at", [](ChunkTable& t) { t.put_at(*t.position_of("a"), make_row("a", M({})), nullptr); }, true},
      {"erase", [](ChunkTable& t) { t.erase("c"); }, true},
      {"clear", [](ChunkTable& t) { t.clear(); }, true},
      {"replace_all", [](ChunkTable& t) { t.replace_all({{"a", nullptr, std::nullopt}}); }, true},
      {"set_metadata_members",
       [](ChunkTable& t) {
         std::vector<std::pair<std::string_view, Datum>> members;
         members.emplace_back("k", I(5));
         EXPECT_TRUE(t.set_metadata_members("a", members));
       },
       true},
      {"set_metadata_members of an unknown id",
       [](ChunkTable& t) {
         std::vector<std::pair<std::string_view, Datum>> members;
         members.emplace_back("k", I(5));
         EXPECT_FALSE(t.set_metadata_members("zz", members));
       },
       false},
      {"update_at",
       [](ChunkTable& t) {
         std::vector<std::pair<std::string_view, Datum>> members;
         members.emplace_back("k", I(5));
         t.update_at(*t.position_of("a"), members, nullptr, 0, &t);
       },
       true},
      {"update_at of the embedding's key",
       [](ChunkTable& t) {
         std::vector<std::pair<std::string_view, Datum>> members;
         members.emplace_back("vector", I(5));
         t.update_at(*t.position_of("a"), members, nullptr, 0, &t);  // refused
       },
       false},
      {"set_stamp", [](ChunkTable& t) { t.set_stamp(*t.position_of("a"), 1, 2); }, false},
      {"erase of an unknown id", [](ChunkTable& t) { t.erase("zz"); }, false},
      {"reads",
       [](ChunkTable& t) {
         // Building a column for a new path fills a cache inside the table, but a scan would find
         // the same rows, so the counter has to stay.
         t.positions();
         t.find("a");
         t.column(FieldPath("metadata.other"));
       },
       false},
  };
  for (const Case& c : cases) {
    auto table = filled();
    const std::uint64_t before = table->changes();
    c.step(*table);
    // The check is for a difference, not for a step of one, so a write may advance the counter by
    // more.
    EXPECT_EQ(table->changes() != before, c.changes) << c.name;
  }
  // A table made anew never repeats another's value.
  auto first = filled();
  auto second = filled();
  // The two tables went through identical writes. A listing that remembers a counter could
  // otherwise take the second table for the first and reuse rows that are not its own.
  EXPECT_NE(first->changes(), second->changes());
}

// A row changed in place as an update's record (members set, content
// replaced, score cleared) is the row made anew from that record: equal
// values, and every column and filter reads it alike. The stamp noted on an
// entry goes with any change of its row or payload.
TEST(InMemoryTable, RowsUpdatedInPlaceEqualRowsMadeAnew) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Datum>> members;
    const char* content;  // nullptr: kept
  };
  const std::vector<Case> cases = {
      {"member replaced", {{"k", I(7)}}, nullptr},
      {"member added", {{"flag", B(true)}}, nullptr},
      {"nested member replaced", {{"n", M({{"x", I(9)}})}}, nullptr},
      {"several, and the content", {{"k", T("seven")}, {"new", F(2.5)}, {"n", I(1)}}, "new text"},
  };
  // Columns for all these paths exist before the update: some members are there, some are added by
  // a case, n.x disappears when n becomes a number, and the bare "n" addresses a whole top-level
  // entry.
  const std::vector<const char*> paths = {"metadata.k", "metadata.flag", "metadata.n.x", "metadata.new", "n"};
  for (const Case& c : cases) {
    // Makes fresh metadata at each call, so the update of one table cannot show through in the
    // other.
    auto base = [] { return M({{"k", I(1)}, {"n", M({{"x", I(2)}})}, {"other", T("o")}}); };
    ChunkTable updated, anew;
    for (ChunkTable* t : {&updated, &anew}) {
      t->put(make_row("a", M({{"k", I(3)}})), nullptr);
      for (const char* p : paths) t->column(FieldPath(p));  // columns built before the change
    }
    Row stored = make_row("b", base());
    // Given a score on purpose, so that clearing it can be seen afterwards.
    stored.score = F(0.5);
    updated.put(std::move(stored), nullptr);
    updated.set_stamp(*updated.position_of("b"), 11, 12);
    // Serves as a distinct address to recognise the payload by; its value plays no part.
    int payload = 0;
    std::vector<std::pair<std::string_view, Datum>> members;
    for (const auto& [k, v] : c.members) members.emplace_back(k, v);
    const Datum content = c.content ? T(c.content) : Datum();
    const std::uint32_t length = c.content ? static_cast<std::uint32_t>(code_point_count(c.content)) : 0;
    // The return value is the payload that the entry held before, so a caller can release it. A
    // null content pointer keeps the stored content, and the length passed beside it is then not
    // meant to apply.
    EXPECT_EQ(updated.update_at(*updated.position_of("b"), members, c.content ? &content : nullptr, length, &payload),
              nullptr) << c.name;  // the stored row had no payload
    // The same record converted anew.
    Datum metadata = base();
    // set_member replaces an existing member or adds a new one, which is what the update has to
    // amount to.
    for (const auto& [k, v] : c.members) metadata.set_member(k, v);
    anew.put(make_row("b", std::move(metadata), c.content ? c.content : "text"), nullptr);
    const Row& got = updated.find("b")->row;
    const Row& want = anew.find("b")->row;
    EXPECT_TRUE(DatumEqual{}(got.metadata, want.metadata)) << c.name;
    EXPECT_TRUE(DatumEqual{}(got.content, want.content)) << c.name;
    EXPECT_EQ(got.content_length, want.content_length) << c.name;
    EXPECT_TRUE(got.score.is_null()) << c.name;
    EXPECT_EQ(updated.find("b")->payload, &payload) << c.name;
    // The update must clear the stamp set above, since the stamp belonged to the old row.
    EXPECT_EQ(updated.stamp(*updated.position_of("b")).first, 0u) << c.name;
    for (const char* p : paths) {
      // Each path is asked for each value, so a column cell left at its old value shows up as a
      // missing id or as an extra one.
      for (const Value& value : {Value(1), Value(7), Value(9), Value("seven"), Value(2.5), Value(true)}) {
        CompiledFilter f(tree_of(FilterCondition::And, {clause(p, FilterOperator::Eq, value)}));
        auto ids = [&](const ChunkTable& t) {
          std::vector<std::string> out;
          // filter_positions returns indexes into the list it was given, not table positions, so
          // each one goes through the list before it reaches a row.
          for (std::size_t i : filter_positions(t, t.positions(), f)) out.push_back(t.at(t.positions()[i]).row.id.text());
          return out;
        };
        EXPECT_EQ(ids(updated), ids(anew)) << c.name << " " << p;
      }
    }
  }
  // The stamp: kept until the row or payload is replaced.
  ChunkTable t;
  t.put(make_row("a", M({})), nullptr);
  t.set_stamp(0, 5, 6);
  EXPECT_EQ(t.stamp(0), std::make_pair(std::uint64_t{5}, std::uint64_t{6}));
  t.put(make_row("a", M({})), nullptr);
  EXPECT_EQ(t.stamp(0).first, 0u);
  // ... and cleared when the row is removed, or when positions move.
  t.put(make_row("d", M({})), nullptr);
  t.set_stamp(*t.position_of("d"), 7, 8);
  t.set_stamp(0, 5, 6);
  t.erase("a");
  EXPECT_EQ(t.stamp(0).first, 0u);
  // Removing "a" clears that entry's stamp alone; the other row did not change and keeps its own.
  EXPECT_EQ(t.stamp(*t.position_of("d")).first, 7u);
  t.clear();
  t.put(make_row("a", M({})), nullptr);
  // The new row takes position 0 again and must not inherit the stamp of the row that was there
  // before the clear.
  EXPECT_EQ(t.stamp(0).first, 0u);
  // Refused, with nothing changed: metadata no mapping, or the embedding's key.
  t.put(make_row("c", T("not a mapping")), nullptr);
  std::vector<std::pair<std::string_view, Datum>> one;
  one.emplace_back("k", I(1));
  int other = 0;
  // A refusal also returns null, the same as an update of a row without a payload, so the return
  // value alone does not tell them apart. The next check does: the address of other was not
  // stored.
  EXPECT_EQ(t.update_at(*t.position_of("c"), one, nullptr, 0, &other), nullptr);
  EXPECT_EQ(t.find("c")->payload, nullptr);
}

// Rows whose vectors were converted into slabs shaped as matrix blocks: a
// full slab is taken over as a block (its rows are not copied), the rest are
// copied into free rows or new blocks; every row reads back its own values,
// whatever rows the table held before, freed rows, ids written twice and
// vectors of another length included, and later writes reuse what is free.
TEST(InMemoryTable, FullSlabsBecomeBlocksAndEveryRowKeepsItsValues) {
  constexpr std::uint32_t dim = 3;
  // The number of rows in one matrix block at this dimension. The cases are sized from it, so they
  // stay around the block boundaries if the block size changes.
  const std::size_t per_block = ChunkTable::block_rows(dim);
  struct Case {
    const char* name;
    std::size_t stored, freed, written;  // rows stored and deleted before; rows of the write
    bool duplicate, other_length;
  };
  const Case cases[] = {
      {"empty table, one full slab", 0, 0, per_block, false, false},
      {"empty table, two slabs and a tail", 0, 0, 2 * per_block + 5, false, false},
      {"stored rows and free rows", 10, 4, per_block + 3, false, false},
      {"an id written twice", 10, 0, per_block + 1, true, false},
      {"another length in the middle", 5, 2, 2 * per_block, false, true},
  };
  // Gives each row recognisable numbers: key 12 with three values is 120, 121, 122. The stored,
  // written and later rows use keys far apart, so a value read from the wrong row does not match.
  auto values_of = [](std::size_t key, std::uint32_t n) {
    std::vector<float> v(n);
    for (std::uint32_t j = 0; j < n; ++j) v[j] = static_cast<float>(key * 10 + j);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTable table;
    std::map<std::string, std::vector<float>> expected;
    for (std::size_t i = 0; i < c.stored; ++i) {
      Row row = make_row("s" + std::to_string(i), M({}));
      set_vector(row, values_of(100000 + i, dim));
      expected[row.id.text()] = values_of(100000 + i, dim);
      table.put(std::move(row), nullptr);
    }
    for (std::size_t i = 0; i < c.freed; ++i) {
      table.erase("s" + std::to_string(i));
      expected.erase("s" + std::to_string(i));
    }
    std::vector<Row> rows;
    std::shared_ptr<VectorSlab> slab;
    std::map<std::string, const float*> in_full_slabs;  // where a taken-over row's values stay
    for (std::size_t i = 0; i < c.written; ++i) {
      const bool other = c.other_length && i == per_block / 2;
      const std::uint32_t n = other ? dim + 1 : dim;
      // In the duplicate case the last row takes the id of the first, so one id occupies two rows
      // of the write and the later values must win.
      std::string id = c.duplicate && i == c.written - 1 ? "w0" : "w" + std::to_string(i);
      Row row = make_row(id, M({}));
      set_vector(row, values_of(i, n));
      if (!other) {  // as the conversion fills slabs: rows of `dim` values, block by block
        // A slab holds exactly per_block rows, the shape of a matrix block, which is what lets the
        // table adopt it whole. The next slab is started once this one has no room left.
        if (!slab || slab->used == slab->capacity) slab = std::make_shared<VectorSlab>(per_block * dim, dim);
        std::copy(row.vector.own.begin(), row.vector.own.end(), slab->values.get() + slab->used);
        row.vector.slab = slab;
        // The offset is read before used moves on, so it points at the start of the values just
        // copied.
        row.vector.slab_offset = slab->used;
        slab->used += dim;
        // Swapping with an empty vector releases the buffer, so the values exist in the slab alone
        // and the table cannot fall back on the row's own copy.
        std::vector<float>().swap(row.vector.own);
      }
      expected[id] = values_of(i, n);
      rows.push_back(std::move(row));
    }
    for (const Row& row : rows)
      if (row.vector.slab && row.vector.slab->used == row.vector.slab->capacity && row.id.text() != "w0")
        in_full_slabs[row.id.text()] = row.vector.slab->values.get() + row.vector.slab_offset;
    // Without a full slab the address check below would pass with nothing to check.
    ASSERT_FALSE(in_full_slabs.empty());
    // Drops the test's own hold on the last slab, so that the rows are its sole owners when the
    // table sees them.
    slab.reset();
    std::vector<const Row*> pointers;
    for (const Row& row : rows) pointers.push_back(&row);
    // The table has to see the whole write at once to know which slabs are full. The pointers stay
    // good because rows is not resized before the puts.
    table.reserve(pointers);
    for (Row& row : rows) table.put(std::move(row), nullptr);
    rows.clear();
    // The same address as before the write shows that the values were adopted and not copied.
    for (const auto& [id, at] : in_full_slabs) ASSERT_EQ(table.vector_of(table.find(id)->row).data(), at) << id;
    for (const auto& [id, values] : expected) {
      const auto got = table.vector_of(table.find(id)->row);
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), values) << id;
    }
    // Later writes take free rows first and never overwrite a stored row.
    for (std::size_t i = 0; i < per_block / 2; ++i) {
      // Frees every second row of the first block, 1, 3, 5 and so on, which leaves gaps between
      // rows that are still in use.
      table.erase("w" + std::to_string(2 * i + 1));
      expected.erase("w" + std::to_string(2 * i + 1));
    }
    // More rows than the loop above has freed, so the writes have to use up those gaps and then
    // find further room. Each new row must read back without damage to an old one.
    for (std::size_t i = 0; i < per_block; ++i) {
      Row row = make_row("later" + std::to_string(i), M({}));
      set_vector(row, values_of(500000 + i, dim));
      expected[row.id.text()] = values_of(500000 + i, dim);
      table.put(std::move(row), nullptr);
    }
    for (const auto& [id, values] : expected) {
      const auto got = table.vector_of(table.find(id)->row);
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), values) << id;
    }
  }
}

// A row of a taken-over slab that is not stored (its id was removed before
// the write) gives its matrix row back: the next row written takes it.
TEST(InMemoryTable, ADiscardedRowOfATakenOverSlabIsReused) {
  constexpr std::uint32_t dim = 2;
  const std::size_t per_block = ChunkTable::block_rows(dim);
  auto slab = std::make_shared<VectorSlab>(per_block * dim, dim);
  std::vector<Row> rows;
  for (std::size_t i = 0; i < per_block; ++i) {
    Row row = make_row("r" + std::to_string(i), M({}));
    // The vector fields are filled by hand since the values go straight into the slab; r3, for
    // instance, holds {3, 1}.
    row.vector.state = StoredVector::State::Ok;
    row.vector.dim = dim;
    row.vector.slab = slab;
    row.vector.slab_offset = slab->used;
    slab->values[slab->used] = static_cast<float>(i);
    slab->values[slab->used + 1] = 1.0f;
    slab->used += dim;
    rows.push_back(std::move(row));
  }
  // Taken before the test lets go of the slab, as the address is needed for the comparison at the
  // end.
  const float* base = slab->values.get();
  slab.reset();
  ChunkTable table;
  std::vector<const Row*> pointers;
  for (const Row& row : rows) pointers.push_back(&row);
  // Taking over the slab gives all its rows a place in the matrix, including the one that is not
  // going to be stored.
  table.reserve(pointers);
  for (std::size_t i = 0; i < per_block; ++i)
    if (i != 5) table.put(std::move(rows[i]), nullptr);
  // Every row announced to reserve must end in either put or discard; otherwise its matrix row
  // would stay occupied without an owner.
  table.discard(rows[5]);
  Row later = make_row("later", M({}));
  set_vector(later, {7.0f, 8.0f});
  table.put(std::move(later), nullptr);
  const auto got = table.vector_of(table.find("later")->row);
  // Row 5 starts 5 * 2 = 10 floats into the slab, so the new row sits exactly in the place given
  // back.
  EXPECT_EQ(got.data(), base + 5 * dim);
  EXPECT_EQ(got[0], 7.0f);
  // The neighbour after the reused place is unchanged.
  EXPECT_EQ(table.vector_of(table.find("r6")->row)[0], 6.0f);
}

TEST(InMemoryIndex, CollectsEqualityClausesOfTheTopLevel) {
  auto eq = [](const char* k) { return clause(k, Op::Eq, Value("v")); };
  FilterTree nested = tree_of(FilterCondition::And, {eq("x")});
  // The clauses on a and c count; the comparison is no equality, and the nested group is not
  // searched, so the result is 2.
  EXPECT_EQ(EqIndex::eq_clauses(tree_of(FilterCondition::And, {eq("a"), clause("b", Op::Gt, Value(1)), eq("c"),
                                                               FilterNode(nested)}))
                .size(),
            2u);
  // An Or of one clause demands that clause, just as And does. With two, a row may satisfy either,
  // so narrowing by one of them would lose matches.
  EXPECT_EQ(EqIndex::eq_clauses(tree_of(FilterCondition::Or, {eq("a")})).size(), 1u);
  EXPECT_EQ(EqIndex::eq_clauses(tree_of(FilterCondition::Or, {eq("a"), eq("b")})).size(), 0u);
  EXPECT_EQ(EqIndex::eq_clauses(tree_of(FilterCondition::Not, {eq("a")})).size(), 0u);
}

// Property: for generated chunks and filters, a listing through the index
// returns what a full scan returns, after writes, replacements and deletes.
TEST(InMemoryIndex, NarrowingNeverLosesAMatch) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // The choices collide on purpose: 1, 1.0 and true are equal, lists and nulls are not indexed,
  // and 2**53 + 1 sits beside the double 2**53 among the filter values. An index that rounds or
  // answers too much would lose rows here.
  auto value = [&]() -> Datum {
    switch (pick(6)) {
      case 0: return I(pick(3));
      case 1: return F(pick(3));
      case 2: return B(pick(2) == 1);
      case 3: return T(pick(2) ? "a" : "b");
      case 4: return pick(2) ? L({T("a"), I(1)}) : I(9007199254740993);
      default: return Datum();
    }
  };
  auto filter_value = [&]() -> Value {
    switch (pick(5)) {
      case 0: return Value(std::int64_t(pick(3)));
      case 1: return Value(true);
      case 2: return Value(pick(2) ? "a" : "b");
      case 3: return pick(2) ? Value(Value::Array{Value("a"), Value(1)}) : Value(9007199254740992.0);
      default: return Value();
    }
  };
  EqIndex index({"metadata.k", "metadata.j"});
  ChunkTable table;
  for (int round = 0; round < 400; ++round) {
    // Sixty ids over 400 rounds make replacements and deletions of stored rows common.
    const std::string id = "c" + std::to_string(pick(60));
    if (pick(4) == 0) {
      table.erase(id);
      index.remove(id);
    } else {
      Row r = make_row(id, M({{"k", value()}, {"j", value()}}));
      // The index is given the row first, because put moves it away. Both sides must receive each
      // write, or the index would answer for rows that the table no longer holds.
      index.index(id, r);
      table.put(std::move(r), nullptr);
    }
    const FilterCondition cond = pick(3) == 0 ? FilterCondition::Or : FilterCondition::And;
    // An equality clause leads each filter, so the index has something to narrow by in many
    // rounds; in others its value is null or a list and the index has to decline.
    std::vector<FilterNode> children{clause("metadata.k", Op::Eq, filter_value())};
    if (cond == FilterCondition::And && pick(2)) children.push_back(clause("metadata.j", Op::Eq, filter_value()));
    if (pick(3) == 0) children.push_back(clause("metadata.j", Op::Ne, filter_value()));
    if (pick(3) == 0) children.push_back(clause("metadata.k", pick(2) ? Op::Gte : Op::Lt, filter_value()));
    if (pick(4) == 0) children.push_back(clause("metadata.j", Op::In, Value(Value::Array{Value(1), Value(2)})));
    FilterTree tree = tree_of(cond, children);
    CompiledFilter filter(tree);
    // Applies the whole filter to whatever positions it is given. Candidates may therefore include
    // rows that do not match, but they may not leave out one that does.
    auto scan = [&](const std::vector<std::uint32_t>& positions) {
      std::vector<std::string> ids;
      for (auto p : positions)
        if (filter.matches(table.at(p).row)) ids.push_back(table.at(p).row.id.text());
      return ids;
    };
    // The ids are compared as lists, so narrowing must also keep the order of the table.
    ASSERT_EQ(scan(table.candidates(&tree, &filter, &index)), scan(table.positions())) << "round " << round;
    // Reading through the table's columns (kept in step by the writes) gives the same rows.
    const auto all = table.positions();
    std::vector<std::string> by_columns;
    for (std::size_t i : filter_positions(table, all, filter)) by_columns.push_back(table.at(all[i]).row.id.text());
    ASSERT_EQ(by_columns, scan(all)) << "round " << round;
  }
}

TEST(InMemoryListing, MultiKeyStableOrderAndPaging) {
  std::vector<Row> rows;
  rows.push_back(make_row("c1", M({{"group", T("b")}, {"rank", I(2)}})));
  rows.push_back(make_row("c2", M({{"group", T("a")}, {"rank", I(1)}})));
  rows.push_back(make_row("c3", M({{"group", T("b")}, {"rank", I(1)}})));
  rows.push_back(make_row("c4", M({{"group", T("a")}, {"rank", I(1)}})));
  std::vector<const Row*> ptrs;
  for (auto& r : rows) ptrs.push_back(&r);
  auto ids = [&](const std::vector<std::size_t>& sel) {
    std::string s;
    for (auto i : sel) s += rows[i].id.text() + " ";
    return s;
  };
  std::vector<std::size_t> sel{0, 1, 2, 3};
  ListOptions opts;
  // The first key decides and the second breaks its ties; the flag makes the second one
  // descending.
  opts.order = {SortSpec("metadata.group"), SortSpec("metadata.rank", true)};
  apply_options(ptrs, sel, opts);
  // Group "a" comes first, and its two rows tie on rank 1, so they keep their input order. In
  // group "b", rank 2 precedes rank 1.
  EXPECT_EQ(ids(sel), "c2 c4 c1 c3 ");
  // A limit of 2 after an offset of 1: c2 is skipped, c4 and c1 are kept.
  page(sel, 2, 1);
  EXPECT_EQ(ids(sel), "c4 c1 ");
}

TEST(InMemoryListing, AbsentAndMixedKeysOrderWithoutError) {
  std::vector<Row> rows;
  rows.push_back(make_row("n5", M({{"v", I(5)}})));
  rows.push_back(make_row("none", M({})));
  rows.push_back(make_row("txt", M({{"v", T("a")}})));
  rows.push_back(make_row("n1", M({{"v", F(1.5)}})));
  std::vector<const Row*> ptrs;
  for (auto& r : rows) ptrs.push_back(&r);
  auto order_ids = [&](SortSpec spec) {
    std::vector<std::size_t> sel{0, 1, 2, 3};
    sort_rows(ptrs, sel, {spec});
    std::string s;
    for (auto i : sel) s += rows[i].id.text() + " ";
    return s;
  };
  EXPECT_EQ(order_ids(SortSpec("metadata.v")), "n1 n5 txt none ");
  // Descending order turns the present values round, but the row without one stays at the end. Its
  // place is governed by the third argument alone, as the next check shows.
  EXPECT_EQ(order_ids(SortSpec("metadata.v", true)), "txt n5 n1 none ");
  EXPECT_EQ(order_ids(SortSpec("metadata.v", false, true)), "none n1 n5 txt ");
  EXPECT_EQ(order_ids(SortSpec("unknown")), "n5 none txt n1 ");  // all absent: order kept
}

TEST(InMemoryTable, KeepsInsertionOrderThroughReplaceDeleteAndCompaction) {
  ChunkTable table;
  for (int i = 0; i < 3000; ++i) table.put(make_row("c" + std::to_string(i), M({})), nullptr);
  // c5 has an odd number, so it survives the deletions below and must still stand in its first
  // place.
  table.put(make_row("c5", M({{"x", I(1)}})), nullptr);  // replaced in place
  for (int i = 0; i < 3000; i += 2) table.erase("c" + std::to_string(i));
  table.put(make_row("c0", M({})), nullptr);  // re-added at the end
  auto positions = table.positions();
  // Of the 3,000 rows 1,500 were deleted, and one of those was added again.
  ASSERT_EQ(positions.size(), 1501u);
  EXPECT_EQ(table.at(positions[0]).row.id.text(), "c1");
  // The survivors begin c1, c3, c5, so the replaced row is third, as if it had not been written
  // twice.
  EXPECT_EQ(table.at(positions[2]).row.id.text(), "c5");
  EXPECT_EQ(table.at(positions.back()).row.id.text(), "c0");
  EXPECT_NE(table.find("c5")->row.metadata.find("x"), nullptr);
}

TEST(InMemoryVectors, KernelsAgreeAndTopKIsTheSortedPrefix) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  // No usual vector width divides 67, so the kernels must also handle the few values left over at
  // the end.
  const std::size_t dim = 67, n = 500;
  ChunkTable table;
  for (std::size_t i = 0; i < n; ++i) {
    Row r = make_row("c" + std::to_string(i), M({}));
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    if (i == 10) std::fill(v.begin(), v.end(), 0.0f);  // zero vector scores 0
    set_vector(r, v);
    table.put(std::move(r), nullptr);
  }
  // A row without a vector is left out of the ranking; it is no error and gets no score.
  table.put(make_row("no-vector", M({})), nullptr);
  std::vector<float> q(dim);
  for (auto& x : q) x = g(rng);
  std::vector<const Row*> rows;
  for (auto p : table.positions()) rows.push_back(&table.at(p).row);

  auto all = similarity(rows, &table, q, std::nullopt);
  ASSERT_EQ(all.size(), n);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Reference in double precision.
    auto v = table.vector_of(*rows[all[i].index]);
    double d = 0, a = 0, b = 0;
    for (std::size_t j = 0; j < dim; ++j) d += double(v[j]) * q[j], a += double(v[j]) * v[j], b += double(q[j]) * q[j];
    // A zero vector has no direction, so its score is set to 0 where the formula would divide by
    // zero.
    const double expected = (a == 0 || b == 0) ? 0.0 : d / std::sqrt(a * b);
    EXPECT_NEAR(all[i].score, expected, 1e-5);
    if (i) {
      EXPECT_GE(all[i - 1].score, all[i].score);
    }
  }
  auto top = similarity(rows, &table, q, 7);
  ASSERT_EQ(top.size(), 7u);
  // Asking for seven must give the first seven of the full ranking, so the shortcut for the best k
  // may not change how ties are settled.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(top[i].index, all[i].index);

  force_portable_kernel(true);
  auto portable = similarity(rows, &table, q, 7);
  // Switched back at once, because the setting is not bound to this test and would change the
  // rankings that follow.
  force_portable_kernel(false);
  // The kernels add the products in different orders and so round differently; the scores agree
  // closely but not bit for bit.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(portable[i].score, top[i].score, 1e-5);

  std::vector<float> short_query(3, 1.0f);
  // A query of length 3 against rows of 67 is refused, not cut or padded.
  EXPECT_THROW(similarity(rows, &table, short_query, 3), VectorError);
}

TEST(InMemoryVectors, SplitProductsEqualOneThreadsAcrossSplits) {
  // Enough rows for several helper threads; row counts that do not divide evenly.
  std::mt19937 rng(99);
  std::normal_distribution<float> g;
  // The first two counts are smaller than some of the thread counts below, so parts without any
  // rows must be handled too.
  for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{20011}}) {
    const std::size_t dim = 384;
    std::vector<float> matrix(n * dim), q(dim);
    for (auto& x : matrix) x = g(rng);
    for (auto& x : q) x = g(rng);
    std::vector<const float*> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = matrix.data() + i * dim;
    std::vector<float> one(n), split(n);
    dot_rows(q.data(), rows.data(), n, dim, one.data());
    for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}, std::size_t{64}}) {
      // Filled with a marker first, so that a row which no thread wrote does not keep the right
      // value from the previous round.
      std::fill(split.begin(), split.end(), -1.0f);
      dot_rows_split(q.data(), rows.data(), n, dim, split.data(), threads);
      // Exact equality is demanded: splitting may decide who computes a row, but not how its
      // product is summed.
      ASSERT_EQ(split, one) << "n=" << n << " threads=" << threads;
    }
  }
  EXPECT_GE(dot_threads(), 1u);
}

TEST(InMemoryVectors, EqualScoresKeepListOrder) {
  ChunkTable table;
  for (const char* id : {"a", "b", "c"}) {
    Row r = make_row(id, M({}));
    set_vector(r, {1.0f, 0.0f});
    table.put(std::move(r), nullptr);
  }
  std::vector<const Row*> rows;
  for (auto p : table.positions()) rows.push_back(&table.at(p).row);
  // The query points along all three vectors, so each scores the same, and the best two have to be
  // the first two in the list.
  const std::vector<float> q{2.0f, 0.0f};
  auto top = similarity(rows, &table, q, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].index, 0u);
  EXPECT_EQ(top[1].index, 1u);
}

TEST(InMemoryColumns, PostingsStayInStepThroughRandomWrites) {
  // Rows change text, become numbers or absent, and come back; after every
  // write each text's postings name exactly the rows holding it.
  const std::vector<Datum> values{T("a"), T("b"), T("c"), I(1), Datum()};
  std::mt19937 rng(5);
  Column column;
  const std::size_t rows = 300;
  for (std::size_t p = 0; p < rows; ++p) column.set(p, &values[p % 3]);
  // The first request builds the postings. From then on each set has to take the row out of its
  // old text's postings and add it to the new one's.
  ASSERT_NE(column.rows_with("a"), nullptr);  // postings built from here on
  for (int step = 0; step < 5000; ++step) {
    const std::size_t p = rng() % rows;
    const Datum& v = values[rng() % values.size()];
    column.set(p, v.is_null() ? nullptr : &v);
    // Compares at intervals, as a full check reads all 300 rows for each text; an error made in
    // between stays visible at the next check.
    if (step % 97 != 0) continue;
    for (const char* text : {"a", "b", "c"}) {
      std::vector<std::uint32_t> want;
      for (std::uint32_t q = 0; q < rows; ++q)
        if (column.cells[q].kind == Column::Cell::Kind::Text && column.cells[q].value->text() == text) want.push_back(q);
      const std::vector<std::uint32_t>* got = column.rows_with(text);
      // A null result means that no row holds the text, the same as an empty list.
      std::vector<std::uint32_t> have = got ? *got : std::vector<std::uint32_t>{};
      // Postings need not be in row order once rows have left and come back, so they are sorted
      // before the comparison.
      std::sort(have.begin(), have.end());
      ASSERT_EQ(have, want) << "step " << step << " text " << text;
    }
  }
}

TEST(InMemoryFuzzy, WholeTextDistanceNearestFirst) {
  std::vector<Row> rows{make_row("1", M({}), "abd"), make_row("2", M({}), "abc"), make_row("3", M({}), "ABC"),
                        make_row("4", M({}), "the cat"), make_row("5", M({}), nullptr)};
  std::vector<const Row*> ptrs;
  for (auto& r : rows) ptrs.push_back(&r);
  std::vector<std::size_t> sel{0, 1, 2, 3, 4};
  // "abc" is at distance 0 and "abd" at 1, so index 1 comes before 0. "ABC" is 3 edits away
  // because case counts here, and the row without content is passed over.
  EXPECT_EQ(fuzzy_rank(ptrs, sel, U"abc", 2), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(fuzzy_rank(ptrs, sel, U"abc", 0), (std::vector<std::size_t>{1}));
  // No distance lies at or below a negative limit, so even the exact text is not returned.
  EXPECT_TRUE(fuzzy_rank(ptrs, sel, U"abc", -1).empty());
  EXPECT_TRUE(fuzzy_rank(ptrs, {3}, U"cat", 3).empty());  // "the cat" is 4 edits away
}

TEST(InMemoryFuzzy, LargeSelectionsRankAsOnePassInSelectionOrder) {
  // Enough rows for the ranking to be split across threads; hits at equal
  // distances in different slices, a selection that is not in table order,
  // and a pattern of more than 64 code points (several bit blocks).
  const std::string base(70, 'x');
  std::vector<Row> rows;
  for (int i = 0; i < 50000; ++i) {
    std::string text = base;
    // Multiples of 9,973 below 50,000 are 0 to 49,865, so six rows are one edit away. Another six,
    // the multiples of 7,919 from 7,919 to 47,514, are two edits away.
    if (i % 9973 == 0) text[5] = 'y';                   // 1 edit
    else if (i % 7919 == 0) text[1] = 'a', text[9] = 'b';  // 2 edits
    else text[i % 70] = 'q', text[(i * 7) % 70] = 'r', text[(i * 13) % 70] = 's', text += "zz";  // > 2 edits
    rows.push_back(make_row(std::to_string(i), M({}), text.c_str()));
  }
  std::vector<const Row*> ptrs;
  for (auto& r : rows) ptrs.push_back(&r);
  std::vector<std::size_t> sel(rows.size());
  // The original row number then runs against the selection order, so a ranking that broke ties by
  // row number would fail.
  for (std::size_t i = 0; i < sel.size(); ++i) sel[i] = sel.size() - 1 - i;  // reversed
  std::vector<std::size_t> expected;
  // Goes through the whole selection once for each distance, which gives the nearest rows first
  // and selection order within equal distances.
  for (std::size_t want : {0u, 1u, 2u})
    for (std::size_t index : sel) {
      const std::u32string text = to_code_points(rows[index].content.text());
      if (fuzzy::levenshtein(std::u32string(70, U'x'), text) == want) expected.push_back(index);
    }
  // Twelve hits are expected, six at each distance. This guards against texts that match nothing
  // and leave two empty lists to agree.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(fuzzy_rank(ptrs, sel, std::u32string(70, U'x'), 2), expected);
}

// --- large tables: block scans of columns and scans split over threads ----------------

namespace {

// A table large enough that a scan of columns is split over threads and
// crosses many blocks; the fields hold every kind a column keeps apart
// (numbers of each kind, texts, absent and null, lists, NaN, integers no
// double holds).
struct LargeTable {
  ChunkTable table;
  std::vector<Row> rows;  // what the table holds, by id number
  std::vector<bool> stored;
  // Texts have the largest share, so the text filters find something, and the rest covers the
  // other kinds. Small ranges make values repeat, as an equality filter over unique values would
  // say little.
  static Datum value(std::size_t i, std::mt19937& rng) {
    switch (rng() % 12) {
      case 0: return I(static_cast<std::int64_t>(rng() % 5));
      case 1: return F(static_cast<double>(rng() % 5) / 2);
      case 2: return B(rng() % 2 == 1);
      case 3:
      case 4:
      case 5: return T(std::vector<const char*>{"a", "b", "ab", ""}[rng() % 4]);
      case 6: return Datum();
      case 7: return L({T("a"), I(1)});
      case 8: return F(NAN);
      case 9: return I(9007199254740993);
      case 10: return I(static_cast<std::int64_t>(i % 3));
      default: return T("c");
    }
  }
  Row make(std::size_t i, std::mt19937& rng) {
    std::vector<std::pair<const char*, Datum>> members;
    // A member is left out in about one row of eight, which is separate from being present with a
    // null value.
    if (rng() % 8) members.emplace_back("k", value(i, rng));
    if (rng() % 8) members.emplace_back("j", value(i, rng));
    return make_row("c" + std::to_string(i), M(std::move(members)));
  }
  LargeTable(std::size_t n, unsigned seed) : rows(n), stored(n, true) {
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = make(i, rng);
      // The table receives a copy, so the model keeps its row after put has taken the other.
      table.put(Row(rows[i]), nullptr);
    }
  }
  // Replaces or removes about one row in `every`.
  void write(std::size_t every, unsigned seed) {
    std::mt19937 rng(seed);
    // The step lies between 1 and 2 * every, so it averages about every. With 50 and 70,000 rows
    // that touches roughly 1,400 of them.
    for (std::size_t i = rng() % every; i < rows.size(); i += 1 + rng() % (2 * every)) {
      if (rng() % 3 == 0) {
        table.erase("c" + std::to_string(i));
        stored[i] = false;
      } else {
        rows[i] = make(i, rng);
        // An id that was removed earlier returns at the end of the table, so after some rounds the
        // table's order no longer follows the id numbers.
        table.put(Row(rows[i]), nullptr);
        stored[i] = true;
      }
    }
  }
};

// Ids of the rows `positions` selects through the table's columns (blocks,
// threads) and through the rows alone (one pass, no table).
std::pair<std::vector<std::string>, std::vector<std::string>> both_ways(const ChunkTable& table,
                                                                        const std::vector<std::uint32_t>& positions,
                                                                        const CompiledFilter& filter) {
  std::vector<std::string> by_columns, by_rows;
  // The result is turned into ids because the two routes return indexes into different lists.
  for (std::size_t i : filter_positions(table, positions, filter)) by_columns.push_back(table.at(positions[i]).row.id.text());
  std::vector<const Row*> rows;
  for (std::uint32_t p : positions) rows.push_back(&table.at(p).row);
  // Without a table there are no columns to consult, so the filter reads the values from the rows
  // themselves.
  for (std::size_t i : filter_rows(rows, filter, nullptr)) by_rows.push_back(rows[i]->id.text());
  return {by_columns, by_rows};
}

using Arr = Value::Array;
const std::vector<std::pair<const char*, FilterTree>>& large_filters() {
  // Built once and kept, so the references handed out stay valid and an index means the same
  // filter in every round.
  static const std::vector<std::pair<const char*, FilterTree>> filters = [] {
    std::vector<std::pair<const char*, FilterTree>> f;
    // Puts a lone clause into a group, since a filter tree has a group at its root.
    auto one = [](FilterNode c) { return tree_of(FilterCondition::And, {std::move(c)}); };
    f.emplace_back("eq_text", one(clause("metadata.k", Op::Eq, Value("ab"))));
    f.emplace_back("ne_text", one(clause("metadata.k", Op::Ne, Value("a"))));
    f.emplace_back("eq_text_unseen", one(clause("metadata.k", Op::Eq, Value("zz"))));
    f.emplace_back("eq_number", one(clause("metadata.k", Op::Eq, Value(std::int64_t{1}))));
    f.emplace_back("eq_true", one(clause("metadata.k", Op::Eq, Value(true))));
    f.emplace_back("ne_float", one(clause("metadata.j", Op::Ne, Value(0.5))));
    f.emplace_back("gt", one(clause("metadata.k", Op::Gt, Value(std::int64_t{1}))));
    f.emplace_back("gte_float", one(clause("metadata.j", Op::Gte, Value(1.0))));
    f.emplace_back("lt", one(clause("metadata.k", Op::Lt, Value(std::int64_t{2}))));
    f.emplace_back("lte_big", one(clause("metadata.k", Op::Lte, Value(std::int64_t{9007199254740993}))));
    f.emplace_back("gt_text", one(clause("metadata.k", Op::Gt, Value("a"))));
    f.emplace_back("eq_null", one(clause("metadata.k", Op::Eq, Value())));
    f.emplace_back("ne_null", one(clause("metadata.j", Op::Ne, Value())));
    f.emplace_back("exists", one(clause("metadata.j", Op::Exists)));
    f.emplace_back("in_texts", one(clause("metadata.k", Op::In, Value(Arr{Value("a"), Value("")}))));
    f.emplace_back("nin_mixed", one(clause("metadata.k", Op::Nin, Value(Arr{Value("b"), Value(std::int64_t{2}), Value(1.5)}))));
    f.emplace_back("in_big", one(clause("metadata.k", Op::In, Value(Arr{Value(std::int64_t{9007199254740993})}))));
    f.emplace_back("in_list_value", one(clause("metadata.j", Op::In, Value(Arr{Value(Arr{Value("a"), Value(std::int64_t{1})})}))));
    f.emplace_back("and", tree_of(FilterCondition::And, {clause("metadata.k", Op::Eq, Value("a")),
                                                         clause("metadata.j", Op::Gte, Value(std::int64_t{1}))}));
    f.emplace_back("or_not", tree_of(FilterCondition::Or,
                                     {clause("metadata.k", Op::In, Value(Arr{Value("b"), Value(true)})),
                                      FilterNode(tree_of(FilterCondition::Not, {clause("metadata.j", Op::Exists)}))}));
    f.emplace_back("empty_group", tree_of(FilterCondition::And, {}));
    f.emplace_back("rows_any", one(clause("metadata.j", Op::Any, Value(Arr{Value("a")}))));
    f.emplace_back("rows_fuzzy_or_column", tree_of(FilterCondition::Or, {clause("metadata.k", Op::Fuzzy, Value("ab")),
                                                                         clause("metadata.j", Op::Lt, Value(1.0))}));
    return f;
  }();
  return filters;
}

}  // namespace

TEST(InMemoryLargeScans, ColumnsAndRowsAgreeAcrossWrites) {
  // 70,000 rows: a scan of columns takes two parts or more, a scan of rows eight.
  LargeTable large(70000, 11);
  // Compiled once and used in all rounds, so a filter must not hold on to anything it learned from
  // an earlier state of the table.
  std::vector<CompiledFilter> filters;
  for (const auto& [name, tree] : large_filters()) filters.emplace_back(tree);
  for (unsigned round = 0; round < 3; ++round) {
    const std::vector<std::uint32_t> all = large.table.positions();
    // A list with gaps and out of the table's order: blocks read through it.
    std::vector<std::uint32_t> some;
    // The index runs 0, 1, 3, 4, 6, 7 and so on, which takes two positions out of three.
    for (std::size_t i = 0; i < all.size(); i += 1 + i % 3) some.push_back(all[i]);
    // Only the second half is reversed, so one list has both a rising and a falling stretch. The
    // result must follow the order of the list, not that of the table.
    std::reverse(some.begin() + static_cast<std::ptrdiff_t>(some.size() / 2), some.end());
    for (std::size_t f = 0; f < filters.size(); ++f) {
      SCOPED_TRACE(std::string(large_filters()[f].first) + ", round " + std::to_string(round));
      auto [by_columns, by_rows] = both_ways(large.table, all, filters[f]);
      ASSERT_EQ(by_columns, by_rows);
      auto [some_columns, some_rows] = both_ways(large.table, some, filters[f]);
      ASSERT_EQ(some_columns, some_rows);
    }
    // Written after the checks, so the first round sees an untouched table and the later ones see
    // gaps and moved rows.
    large.write(50, round);  // replaced and removed rows, positions with holes
  }
}

TEST(InMemoryLargeScans, TheFirstFailingRowInListOrderIsReported) {
  // TEXT_CONTAINS raises on a field that is not text: a split scan reports
  // the first such row of the list, whichever part finds it first.
  ChunkTable table;
  const std::size_t n = 70000;
  for (std::size_t i = 0; i < n; ++i) {
    Datum v = T("text");
    if (i == 61000) v = L({T("a")});  // in the last part
    if (i == 40000) v = I(3);         // in a middle part, first in the list
    table.put(make_row("c" + std::to_string(i), M({{"k", std::move(v)}})), nullptr);
  }
  CompiledFilter filter(tree_of(FilterCondition::And, {clause("metadata.k", Op::TextContains, Value("x"))}));
  std::vector<const Row*> rows;
  // The list for the serial pass is in table order, so both routes share one meaning of the first
  // row.
  for (std::uint32_t p : table.positions()) rows.push_back(&table.at(p).row);
  std::string serial, split;
  try {
    filter_rows(rows, filter, nullptr);
  } catch (const FilterTypeError& e) {
    serial = e.what();
  }
  try {
    filter_positions(table, table.positions(), filter);
  } catch (const FilterTypeError& e) {
    split = e.what();
  }
  // If neither call raised, both messages would be empty and the next comparison would pass.
  EXPECT_FALSE(serial.empty());
  EXPECT_EQ(split, serial);
  // Row 40,000 holds an integer and row 61,000 a list, so the kind named in the message shows
  // which of them was reported.
  EXPECT_NE(split.find("int"), std::string::npos) << split;
}

TEST(InMemoryVectors, SlicedRankingEqualsOnePassAndRaisesItsFirstProblem) {
  // 3,000 rows of 384: the ranking is split into parts. The best k and the
  // whole order equal a reference pass in double precision.
  std::mt19937 rng(21);
  std::normal_distribution<float> g;
  const std::size_t dim = 384, n = 3000;
  ChunkTable table;
  for (std::size_t i = 0; i < n; ++i) {
    Row r = make_row("c" + std::to_string(i), M({}));
    std::vector<float> v(dim);
    for (auto& x : v) x = g(rng);
    // Six rows, 7, 507 and so on up to 2,507, share one constant vector and so have one score.
    if (i % 500 == 7) v = std::vector<float>(dim, 0.25f);  // equal scores: list order
    if (i % 977 != 5) set_vector(r, v);                      // a few rows without one
    table.put(std::move(r), nullptr);
  }
  std::vector<float> q(dim);
  for (auto& x : q) x = g(rng);
  q[0] = std::abs(q[0]) + 100.0f;  // the constant rows rank first
  std::vector<const Row*> rows;
  for (auto p : table.positions()) rows.push_back(&table.at(p).row);
  std::vector<std::pair<double, std::size_t>> want;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i]->vector.state != StoredVector::State::Ok) continue;
    auto v = table.vector_of(*rows[i]);
    double d = 0, a = 0, b = 0;
    for (std::size_t j = 0; j < dim; ++j) d += double(v[j]) * q[j], a += double(v[j]) * v[j], b += double(q[j]) * q[j];
    // The score is stored negated, so that an ascending sort puts the best row first.
    want.emplace_back(-d / std::sqrt(a * b), i);
  }
  std::stable_sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.first < y.first - 1e-6; });
  auto all = similarity(rows, &table, q, std::nullopt);
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(all[i].index, want[i].second) << i;  // the tied rows, in list order
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_NEAR(all[i].score, -want[i].first, 1e-5);
  // Four rows have no vector, which leaves 2,996 to rank. The last two values of k both exceed
  // that and must return everything there is.
  for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{2999}, std::size_t{5000}}) {
    auto top = similarity(rows, &table, q, k);
    ASSERT_EQ(top.size(), std::min(k, all.size()));
    for (std::size_t i = 0; i < top.size(); ++i) ASSERT_EQ(top[i].index, all[i].index) << "k=" << k;
  }

  // Problems: an unusable embedding and embeddings of another length, in
  // different parts; the first in list order is raised.
  auto bad = [](Row& r, const char* message) {
    r.vector.state = StoredVector::State::Bad;
    r.vector.type_error = true;
    r.vector.error = message;
  };
  struct Case {
    const char* name;
    std::size_t bad_at, short_at;
    std::string expected;
  };
  // The first number is the length that the list began with, and the second is the length that
  // broke it.
  const std::string mismatch = "All vectors must have the same length: got 384 and 3.";
  // In the last case row 0 itself is short, so the list starts with length 3 and row 1 is the
  // first to differ. The lengths are then named the other way round, before the unusable row at
  // 2,000 is reached.
  for (const Case& c : {Case{"bad first", 2500, 2900, "unusable"}, Case{"short first", 2900, 1200, mismatch},
                        Case{"same part", 1700, 1600, mismatch}, Case{"first row short", 2000, 0, "All vectors must have the same length: got 3 and 384."}}) {
    std::vector<Row> copies;
    copies.reserve(n);
    for (const Row* r : rows) copies.push_back(*r);
    // The copies are ranked without a table, so their values must lie in their own buffers. The
    // position of a copy in the array gives the row to read from, and the references to matrix and
    // slab are dropped.
    for (Row& r : copies) r.vector.matrix_row = -1, r.vector.slab.reset(), r.vector.own.assign(table.vector_of(*rows[&r - copies.data()]).begin(),
                                                                          table.vector_of(*rows[&r - copies.data()]).end());
    bad(copies[c.bad_at], "unusable");
    // Applied after the values were filled in, which would otherwise overwrite the short vector.
    set_vector(copies[c.short_at], {1.0f, 2.0f, 3.0f});
    std::vector<const Row*> list;
    for (const Row& r : copies) list.push_back(&r);
    std::string got;
    try {
      similarity(list, nullptr, q, 10);
    } catch (const VectorError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(InMemoryVectors, RankingTheWholeTableInPlaceEqualsRankingItsRowList) {
  // The stored rows ranked in place against the same rows given as a list:
  // the same order, scores and ties, the same error. 4,200 rows of 384 span
  // three blocks of the matrix and many parts of a split ranking.
  const std::size_t dim = 384, n = 4200;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<float> q(dim);
  for (auto& x : q) x = g(rng);
  auto bad = [](Row& r) {
    r.vector.state = StoredVector::State::Bad;
    // Unlike the helper in the test above, this marks a value error; the flag is compared below as
    // part of the error text.
    r.vector.type_error = false;
    r.vector.error = "unusable";
  };
  auto other_length = [](Row& r) { set_vector(r, {1.0f, 2.0f, 3.0f}); };
  struct Case {
    const char* name;
    std::function<void(std::size_t, Row&)> shape;  // changes row i before it is stored
    std::function<void(ChunkTable&)> after;         // writes after the rows are stored
    // The word "none" stands for no exception, so cases with and without an error go through the
    // same comparisons.
    std::string error = "none";                      // what both raise
  };
  const std::string first_short = "All vectors must have the same length: got 3 and 384. (value)";
  const std::string later_short = "All vectors must have the same length: got 384 and 3. (value)";
  // The cases place rows just before and just at this number, where one block ends and the next
  // begins.
  const std::size_t block = ChunkTable::block_rows(dim);
  const std::vector<Case> cases = {
      {"plain", nullptr, nullptr},
      {"ties across parts and blocks",
       [&](std::size_t i, Row& r) {
         // Equal vectors lie 700 rows apart and also on both sides of the first block boundary, so
         // ties have to be settled across parts as well as within one.
         if (i % 700 == 3 || i == block - 1 || i == block) set_vector(r, std::vector<float>(dim, 0.5f));
       },
       nullptr},
      {"zero vectors and rows without one",
       [&](std::size_t i, Row& r) {
         if (i % 97 == 0) set_vector(r, std::vector<float>(dim, 0.0f));
         if (i % 89 == 1) r.vector = StoredVector();
       },
       nullptr},
      {"NaN values",
       [&](std::size_t i, Row& r) {
         if (i % 301 == 2) {
           std::vector<float> v(r.vector.own.begin(), r.vector.own.end());
           v[7] = NAN;
           // The norm is recomputed from the changed values and so becomes NaN as well, in line
           // with the vector it belongs to.
           set_vector(r, v);
         }
       },
       nullptr},
      {"another length first", [&](std::size_t i, Row& r) { if (i == 0) other_length(r); }, nullptr, first_short},
      {"another length in the middle", [&](std::size_t i, Row& r) { if (i == 2100) other_length(r); }, nullptr,
       later_short},
      {"another length last", [&](std::size_t i, Row& r) { if (i == n - 1) other_length(r); }, nullptr, later_short},
      {"unusable at a block boundary, another length later",
       [&](std::size_t i, Row& r) {
         if (i == block) bad(r);
         if (i == 3000) other_length(r);
       },
       nullptr, "unusable (value)"},
      {"another length before an unusable one",
       [&](std::size_t i, Row& r) {
         // The two problems are neighbours, so the order within a part matters here, not just the
         // order between parts.
         if (i == 1000) other_length(r);
         if (i == 1001) bad(r);
       },
       nullptr, later_short},
      {"only rows without one", [&](std::size_t, Row& r) { r.vector = StoredVector(); }, nullptr},
      {"rows removed and written again (matrix rows out of table order)", nullptr,
       [&](ChunkTable& t) {
         // Frees 600 matrix rows. The 300 rows added next can take them over, while in the table
         // they stand at the end, so matrix order and table order part ways.
         for (std::size_t i = 0; i < n; i += 7) t.erase("c" + std::to_string(i));
         for (std::size_t i = 0; i < 300; ++i) {
           Row r = make_row("new" + std::to_string(i), M({}));
           std::vector<float> v(dim);
           for (auto& x : v) x = g(rng);
           set_vector(r, v);
           t.put(std::move(r), nullptr);
         }
         // Some of these ids were removed by the first loop already; erasing them again does
         // nothing.
         for (std::size_t i = 0; i < n; i += 3) t.erase("c" + std::to_string(i));  // tombstones between the rows
       }},
  };
  for (const Case& c : cases) {
    ChunkTable table;
    for (std::size_t i = 0; i < n; ++i) {
      Row r = make_row("c" + std::to_string(i), M({}));
      std::vector<float> v(dim);
      for (auto& x : v) x = g(rng);
      set_vector(r, v);
      // Shaped before the row is stored, since put hands it over to the table. An empty function
      // means that the case leaves the rows alone.
      if (c.shape) c.shape(i, r);
      table.put(std::move(r), nullptr);
    }
    if (c.after) c.after(table);
    std::vector<const Row*> rows;
    for (auto p : table.positions()) rows.push_back(&table.at(p).row);
    // Counts the rows that a ranking may return, as the shapes and later writes change that number
    // from case to case.
    const std::size_t with_vector = static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const Row* r) { return r->vector.state == StoredVector::State::Ok; }));
    // Runs from no limit, through zero, to more rows than exist. Zero must give an empty result,
    // yet the errors of a case are still expected with it.
    for (std::optional<std::size_t> k : {std::optional<std::size_t>(), std::optional<std::size_t>(0),
                                         std::optional<std::size_t>(1), std::optional<std::size_t>(10),
                                         std::optional<std::size_t>(n + 5)}) {
      const std::string label = std::string(c.name) + ", k=" + (k ? std::to_string(*k) : "none");
      std::vector<Scored> listed, in_place;
      std::string listed_error = "none", in_place_error = "none";
      try {
        listed = similarity(rows, &table, q, k);
      } catch (const VectorError& e) {
        // Adds the flag to the message, so that the two routes must agree on the kind of error and
        // not on its wording alone.
        listed_error = std::string(e.what()) + (e.type_error ? " (type)" : " (value)");
      }
      try {
        in_place = similarity(table, q, k);
      } catch (const VectorError& e) {
        in_place_error = std::string(e.what()) + (e.type_error ? " (type)" : " (value)");
      }
      ASSERT_EQ(listed_error, c.error) << label;
      ASSERT_EQ(in_place_error, listed_error) << label;
      ASSERT_EQ(in_place.size(), listed.size()) << label;
      if (c.error == "none") {
        // Checked only without an error, because a failed call leaves the result list empty.
        ASSERT_EQ(listed.size(), k ? std::min(*k, with_vector) : with_vector) << label;
      }
      for (std::size_t i = 0; i < listed.size(); ++i) {
        // The in-place ranking must count the stored rows as the list does, skipping the gaps that
        // removed rows left. A raw table position would not match once rows have been erased.
        ASSERT_EQ(in_place[i].index, listed[i].index) << label << " at " << i;
        const double a = in_place[i].score, b = listed[i].score;
        // Scores have to be identical, not just close, as both routes should do the same
        // arithmetic. NaN gets its own test because it is not equal to itself.
        ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << label << " at " << i;
      }
    }
  }
}
