/*
 * Checks how dotted and bracketed keys are taken apart for SQL: a full key splits into column and
 * path, the path into key and index steps, and the leaf key picks the cast used for sorting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sql/json_path.hpp"

namespace sql = vorn::core::sql;

namespace {

// Steps written as text: keys as themselves, indexes as "#n".
std::string render(const std::vector<sql::PathStep>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += "|";
    // The "#" keeps index 0 apart from a key spelled "0".
    out += s.is_index ? "#" + std::to_string(s.index) : s.key;
  }
  return out;
}

TEST(SqlJsonPath, CutsPathsIntoSteps) {
  // Only digits in brackets make an index, so "a[007]" gives 7, while "a[-1]" and "a.0" give keys.
  // Empty parts vanish, and a bracket runs to the first "]", which turns "a[[0]" into the key
  // "[0".
  const std::vector<std::pair<const char*, const char*>> cases{
      {"source", "source"},           {"a.b.c", "a|b|c"},       {"items[0]", "items|#0"},
      {"items[0].value", "items|#0|value"}, {"a[b]", "a|b"},   {"a.0", "a|0"},
      {"[2]", "#2"},                  {"a..b", "a|b"},          {".", ""},
      {"a[007]", "a|#7"},             {"a['x']", "a|'x'"},      {"a[-1]", "a|-1"},
      {"a[]", "a"},                   {"a[[0]", "a|[0"},        {"", ""},
      {"key.nested[1]", "key|nested|#1"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(render(sql::parse_json_path(path)), expected) << path;
}

TEST(SqlJsonPath, ChecksCharacters) {
  EXPECT_TRUE(sql::is_valid_json_path("a.b[0]_c"));
  // Only the characters are checked, not the structure, so dots alone pass.
  EXPECT_TRUE(sql::is_valid_json_path(".."));
  EXPECT_FALSE(sql::is_valid_json_path(""));
  EXPECT_FALSE(sql::is_valid_json_path("a b"));
  EXPECT_FALSE(sql::is_valid_json_path("a'b"));
  EXPECT_FALSE(sql::is_valid_json_path("caf\xc3\xa9"));
}

TEST(SqlJsonPath, SplitsAtTheFirstDot) {
  auto s = sql::split_key("metadata.a.b");
  EXPECT_TRUE(s.dotted);
  EXPECT_EQ(s.column, "metadata");
  EXPECT_EQ(s.path, "a.b");
  s = sql::split_key(".a");
  EXPECT_EQ(s.column, "");
  EXPECT_EQ(s.path, "a");
  EXPECT_FALSE(sql::split_key("id").dotted);
}

// The leaf is the last dotted part without its brackets. The cast depends on that exact name:
// "count" sorts as an integer, but "counts[0]" has the leaf "counts" and sorts as text.
TEST(SqlJsonPath, SortCastFollowsTheLeafKey) {
  EXPECT_EQ(sql::leaf_key("cache.access_count"), "access_count");
  EXPECT_EQ(sql::leaf_key("stats.scores[0]"), "scores");
  EXPECT_EQ(sql::leaf_key("a[b]"), "a");
  EXPECT_EQ(sql::sort_cast_for("stats.count"), sql::SortCast::Integer);
  EXPECT_EQ(sql::sort_cast_for("cache.last_used_at"), sql::SortCast::Float);
  EXPECT_EQ(sql::sort_cast_for("score"), sql::SortCast::Float);
  EXPECT_EQ(sql::sort_cast_for("counts[0]"), sql::SortCast::Text);
  EXPECT_EQ(sql::sort_cast_for("priority"), sql::SortCast::Text);
}

}  // namespace
