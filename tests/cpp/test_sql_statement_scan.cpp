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
      // "$1" is a parameter and "a$" an identifier: no dollar quote for either reading
      {"SELECT $1a$ x $1a$", "SELECT $1a$ x $1a$", "SELECT $1a$ x $1a$"},
      {"SELECT $\xc3\xa9$ x $\xc3\xa9$", "SELECT $\xc3\xa9$ x $\xc3\xa9$", "SELECT  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blanked(c.text, {}), c.lenient) << c.text;
    EXPECT_EQ(blanked(c.text, {.strict = true, .backtick_quotes = true}), c.strict) << c.text;
  }
}

// Each engine's own lexing: what the engine reads as code must be code here.
struct DialectCase {
  sql::Dialect dialect;
  const char* text;
  const char* lenient;
  const char* strict;
};

TEST(SqlStatementScan, LexesEachDialectAsItsEngineDoes) {
  using sql::Dialect;
  const std::vector<DialectCase> cases{
      // a '$' inside an identifier opens no dollar quote (PostgreSQL's identifiers hold '$')
      {Dialect::generic, "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$", "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$",
       "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$"},
      {Dialect::postgresql, "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$", "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$",
       "SELECT 1 AS a$x$; COMMIT; SELECT 2 AS b$x$"},
      {Dialect::postgresql, "SELECT x1$a$ FROM t", "SELECT x1$a$ FROM t", "SELECT x1$a$ FROM t"},
      // after a number or a parameter a dollar quote does open
      {Dialect::postgresql, "SELECT 1$a$ x $a$", "SELECT 1 ", "SELECT 1 "},
      {Dialect::postgresql, "SELECT $1$a$ x $a$", "SELECT $1 ", "SELECT $1 "},
      // a line comment ends at a carriage return too
      {Dialect::postgresql, "SELECT 1 -- c\r; DELETE FROM t", "SELECT 1  ; DELETE FROM t", "SELECT 1  ; DELETE FROM t"},
      {Dialect::sqlite, "SELECT 1 -- c\r; DELETE FROM t", "SELECT 1  ", "SELECT 1  "},
      // E'...' takes backslash escapes
      {Dialect::postgresql, "SELECT E'a\\' ; DELETE FROM t; --'", "SELECT E ", "<refused>"},
      {Dialect::postgresql, "SELECT 'a\\' ; DELETE FROM t; --'", "SELECT   ; DELETE FROM t;  ", "<refused>"},
      {Dialect::postgresql, "SELECT e'\\'' ; DELETE FROM t", "SELECT e  ; DELETE FROM t", "<refused>"},
      // MySQL and MariaDB: "--" needs a blank after it, '#' is a comment
      {Dialect::mysql, "SELECT 1--1 INTO OUTFILE 'f'", "SELECT 1--1 INTO OUTFILE  ", "SELECT 1--1 INTO OUTFILE  "},
      {Dialect::mysql, "SELECT 1 -- c\nINTO", "SELECT 1  INTO", "SELECT 1  INTO"},
      {Dialect::mysql, "SELECT 1 --\tc\nINTO", "SELECT 1  INTO", "SELECT 1  INTO"},
      {Dialect::mysql, "SELECT 1 --", "SELECT 1  ", "SELECT 1  "},
      {Dialect::mysql, "SELECT 1 #'\nINTO OUTFILE 'f' #'", "SELECT 1  INTO OUTFILE    ", "SELECT 1  INTO OUTFILE    "},
      {Dialect::generic, "SELECT 1 #'\nINTO OUTFILE 'f' #'", "SELECT 1 # f ", "SELECT 1 # f "},
      // executable comments are code the server runs
      {Dialect::mysql, "SELECT 1 /*M! INTO OUTFILE 'f' */", "SELECT 1 /*M! INTO OUTFILE   */", "<refused>"},
      {Dialect::mysql, "SELECT 1 /*M!100000 INTO OUTFILE 'f' */", "SELECT 1 /*M!100000 INTO OUTFILE   */",
       "<refused>"},
      {Dialect::mysql, "SELECT 1 /*!50000 INTO OUTFILE 'f' */", "SELECT 1 /*!50000 INTO OUTFILE   */", "<refused>"},
      {Dialect::generic, "SELECT 1 /*M! x */", "SELECT 1  ", "<refused>"},
      {Dialect::mysql, "SELECT 1 /* plain */", "SELECT 1  ", "SELECT 1  "},
      // backslashes escape in MySQL texts (refused: the server's mode decides), not in backticks
      {Dialect::mysql, "SELECT 'a\\' INTO OUTFILE 'f' -- '", "<refused>", "<refused>"},
      {Dialect::mysql, "SELECT \"a\\\" INTO x\"", "<refused>", "<refused>"},
      {Dialect::mysql, "SELECT `a\\` FROM t", "SELECT   FROM t", "<refused>"},
      {Dialect::mysql, "SELECT `a``b;` FROM t", "SELECT   FROM t", "SELECT   FROM t"},
      // '$' is a letter of MySQL identifiers; no dollar quotes there or in SQLite
      {Dialect::mysql, "SELECT $a$ ; DROP $a$", "SELECT $a$ ; DROP $a$", "SELECT $a$ ; DROP $a$"},
      {Dialect::sqlite, "SELECT $a, $$ ; DROP $$", "SELECT $a, $$ ; DROP $$", "SELECT $a, $$ ; DROP $$"},
      // SQLite quotes identifiers with [...] and `...`
      {Dialect::sqlite, "SELECT [a';b] FROM t -- '", "SELECT   FROM t  ", "SELECT   FROM t  "},
      {Dialect::sqlite, "SELECT `x;y` FROM t", "SELECT   FROM t", "SELECT   FROM t"},
      {Dialect::postgresql, "SELECT a[1] FROM t", "SELECT a[1] FROM t", "SELECT a[1] FROM t"},
  };
  for (const DialectCase& c : cases) {
    EXPECT_EQ(blanked(c.text, {.dialect = c.dialect}), c.lenient) << c.text;
    EXPECT_EQ(blanked(c.text, {.strict = true, .dialect = c.dialect}), c.strict) << c.text;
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
