/*
 * Runs flatten over a table of nested objects and compares each result with the flat object
 * written beside it. A row supplies the input, the parent key and the separator, the fixture hands
 * it to the single test body, and the row's name becomes part of the reported test name, so a new
 * case needs nothing but a new row.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/flatten/flatten.hpp"

using vorn::core::flatten;
using vorn::core::Value;

struct FlattenCase {
  const char* name;
  Value::Object input;
  std::string parent_key;
  std::string sep;
  Value::Object expected;
};
void PrintTo(const FlattenCase& c, std::ostream* os) { *os << c.name; }

class Flatten : public ::testing::TestWithParam<FlattenCase> {};

TEST_P(Flatten, JoinsKeyPaths) {
  const auto& c = GetParam();
  EXPECT_EQ(Value(flatten(c.input, c.parent_key, c.sep)), Value(c.expected));
}

namespace {
Value::Object ab_d() { return {{"a", Value::Object{{"b", 1}, {"c", 2}}}, {"d", 3}}; }
}  // namespace

// In the repeated-key row "a.b" is met first with 1, then the member b of "a" gives the same path
// with 2, so one entry is left and holds 2. The name function feeds gtest, which needs unique
// names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flatten,
    ::testing::Values(
        FlattenCase{"dot", ab_d(), "", ".", {{"a.b", 1}, {"a.c", 2}, {"d", 3}}},
        FlattenCase{"underscore", ab_d(), "", "_", {{"a_b", 1}, {"a_c", 2}, {"d", 3}}},
        FlattenCase{"parent_key", ab_d(), "p", ".", {{"p.a.b", 1}, {"p.a.c", 2}, {"p.d", 3}}},
        FlattenCase{"empty_sep", ab_d(), "", "", {{"ab", 1}, {"ac", 2}, {"d", 3}}},
        FlattenCase{"deep", {{"a", Value::Object{{"b", Value::Object{{"c", 1}}}}}}, "", ".", {{"a.b.c", 1}}},
        FlattenCase{"empty_nested", {{"a", Value::Object{}}}, "", ".", {}},
        FlattenCase{"empty", {}, "", ".", {}},
        FlattenCase{"list_is_a_leaf",
                    {{"a", Value::Array{Value::Object{{"b", 1}}}}},
                    "",
                    ".",
                    {{"a", Value::Array{Value::Object{{"b", 1}}}}}},
        FlattenCase{"repeated_key_first_position_last_value",
                    {{"a.b", 1}, {"x", 0}, {"a", Value::Object{{"b", 2}}}},
                    "",
                    ".",
                    {{"a.b", 2}, {"x", 0}}},
        FlattenCase{"empty_key_adds_no_prefix", {{"", Value::Object{{"x", 1}}}}, "", ".", {{"x", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });
