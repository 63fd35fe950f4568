#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sql/statement_scan.hpp"

namespace sql = vorn::core::sql;

namespace {

constexpr const char* kRefused = "<refused>";

std::string blanked(const char* text, const sql::ScanRules& rules) {
  const std::optional<std::string> out = sql::blank_regions(text, rules);
  return out ? *out : kRefused;
}

struct Case {
  const char* text;
  const char* lenient;  // every region one space; what does not close is code
  const char* strict;   // with backtick quotes
};

TEST(SqlStatementScan, BlanksRegionsUnderEachRuleSet) {
  const std::vector<Case> cases{
      {"SELECT 1", "SELECT 1", "SELECT 1"},
      {"", "", ""},
      {"SELECT 'a;b' ;", "SELECT   ;", "SELECT   ;"},
      {"SELECT 'it''s'", "SELECT  ", "SELECT  "},
      {"SELECT \"x\"\"y\" FROM t", "SELECT   FROM t", "SELECT   FROM t"},
      {"SELECT 1 -- note\nFROM t", "SELECT 1  FROM t", "SELECT 1  FROM t"},
      {"SELECT 1 -- to the end", "SELECT 1  ", "SELECT 1  "},
      {"SELECT /* a\n b */ 1", "SELECT   1", "SELECT   1"},
      {"SELECT /*/ 1 */ 2", "SELECT   2", "SELECT   2"},
      {"SELECT $$ DROP $$, 1", "SELECT  , 1", "SELECT  , 1"},
      {"SELECT $fn$ a $x$ b $fn$ c", "SELECT   c", "SELECT   c"},
      {"SELECT $1, $2", "SELECT $1, $2", "SELECT $1, $2"},
      {"SELECT $_\xc3\xa9$ x $_\xc3\xa9$ y", "SELECT   y", "SELECT   y"},
      // a backtick quotes only under the strict rules here
      {"SELECT `a;b` FROM t", "SELECT `a;b` FROM t", "SELECT   FROM t"},
      // what does not close: code for the lenient reading, refused for the strict one
      {"SELECT 'abc", "SELECT 'abc", kRefused},
      // a quote that does not close after a doubled one closes at that one
      {"SELECT 'a'' ;", "SELECT  ' ;", kRefused},
      {"SELECT /* open", "SELECT /* open", kRefused},
      {"SELECT $$ open", "SELECT $$ open", kRefused},
      {"SELECT $tag$ open $other$", "SELECT $tag$ open $other$", kRefused},
      {"SELECT $ 1", "SELECT $ 1", kRefused},
      // the engines read these differently: the strict rules refuse them
      {"SELECT 'a\\' ; DROP TABLE t; -- '", "SELECT   ; DROP TABLE t;  ", kRefused},
      {"SELECT /* a /* b */ 1", "SELECT   1", kRefused},
      {"SELECT /*! 1 */", "SELECT  ", kRefused},
      {"SELECT /*+ hint */ 1", "SELECT   1", kRefused},
      // a tag begins with a letter or '_' for the lenient reading
      {"SELECT $1a$ x $1a$", "SELECT $1a$ x $1a$", kRefused},
      {"SELECT $\xc3\xa9$ x $\xc3\xa9$", "SELECT $\xc3\xa9$ x $\xc3\xa9$", "SELECT  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blanked(c.text, {}), c.lenient) << c.text;
    EXPECT_EQ(blanked(c.text, {.strict = true, .backtick_quotes = true}), c.strict) << c.text;
  }
}

TEST(SqlStatementScan, HandsOutPiecesInOrderAndStopsWhenAsked) {
  std::vector<std::string> pieces;
  const bool done = sql::scan_statement(
      "SELECT 'x' -- c\n;", {},
      [&](std::string_view code) {
        pieces.push_back("code:" + std::string(code));
        return true;
      },
      [&](sql::Region kind, std::string_view text) {
        pieces.push_back(std::to_string(static_cast<int>(kind)) + ":" + std::string(text));
        return true;
      });
  EXPECT_TRUE(done);
  EXPECT_EQ(pieces, (std::vector<std::string>{"code:SELECT ", "2:'x'", "code: ", "0:-- c\n", "code:;"}));

  // the code before a refused region is handed out first, so a caller sees it
  std::string seen;
  const bool refused = sql::scan_statement(
      "SELECT a INTO t 'open", {.strict = true},
      [&](std::string_view code) {
        seen += code;
        return true;
      },
      [](sql::Region, std::string_view) { return true; });
  EXPECT_FALSE(refused);
  EXPECT_EQ(seen, "SELECT a INTO t ");

  int regions = 0;
  EXPECT_FALSE(sql::scan_statement(
      "'a' 'b' 'c'", {}, [](std::string_view) { return true; },
      [&](sql::Region, std::string_view) { return ++regions < 2; }));
  EXPECT_EQ(regions, 2);
}

}  // namespace
