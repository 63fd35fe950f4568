// The partial-pattern grammar: a table of patterns it accepts, with the
// variables they bind, and a table of hostile or malformed ones it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cypher/pattern.hpp"

namespace cy = vorn::core::cypher;

namespace {

// The lists hold only names that were written, in text order; a node or relationship without a
// variable adds nothing.
struct Accepted {
  const char* text;
  std::vector<std::string> nodes;
  std::vector<std::string> relationships;
};

class PatternAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(PatternAccepted, ParsesWithItsVariables) {
  const Accepted& row = GetParam();
  const cy::PatternParse got = cy::parse_pattern(row.text);
  // Stops at a refusal, printing the parser's reason and offset, because the variable lists are
  // only worth comparing after a successful parse.
  ASSERT_TRUE(got.ok) << row.text << ": " << got.error << " at " << got.error_offset;
  EXPECT_EQ(got.node_variables, row.nodes);
  EXPECT_EQ(got.relationship_variables, row.relationships);
}

// Order follows the text and not the arrow: "(c:Company)<-[:WORKS_AT]-(p)" gives c before p.
// Labels and types are optional, a chain may mix directions, and the last row shows where spaces
// and a tab may stand.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternAccepted,
    ::testing::Values(Accepted{"(v)", {"v"}, {}}, Accepted{"(v:Label)", {"v"}, {}}, Accepted{"(:Label)", {}, {}},
                      Accepted{"()", {}, {}}, Accepted{"(_a1:B_2)", {"_a1"}, {}},
                      Accepted{"(p:Person)-[r:WORKS_AT]->(c:Company)", {"p", "c"}, {"r"}},
                      Accepted{"(c:Company)<-[:WORKS_AT]-(p)", {"c", "p"}, {}},
                      Accepted{"(a)-[]-(b)", {"a", "b"}, {}},
                      Accepted{"(a)-[r]->(b)<-[s:MAKES]-(c)-[:X]-(d:Product)", {"a", "b", "c", "d"}, {"r", "s"}},
                      Accepted{"  ( p : Person ) -[ r : KNOWS ]-> ( q )\t", {"p", "q"}, {"r"}}));

struct Refused {
  const char* text;
  std::size_t offset;  // where the refusal points
};

class PatternRefused : public ::testing::TestWithParam<Refused> {};

// Checks the offset and that some reason is given, but not its wording, so messages may change
// without touching the table.
TEST_P(PatternRefused, IsRefusedWhereItGoesWrong) {
  const Refused& row = GetParam();
  const cy::PatternParse got = cy::parse_pattern(row.text);
  EXPECT_FALSE(got.ok) << row.text;
  EXPECT_EQ(got.error_offset, row.offset) << row.text;
  EXPECT_FALSE(got.error.empty());
}

// Offsets count bytes from zero and point at the first one that cannot continue the pattern; when
// the text merely ends too soon, the offset is its length, as with "(v" and 2. In "(v)<-[r]->(w)"
// everything up to the second dash is valid, so the refusal falls on the ">" at 9. Text after a
// complete pattern is refused too, with blanks skipped first: "(v) WHERE" points at 4, but "(v);
// MATCH" at 3. A line break, unlike a space or tab, is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternRefused,
    ::testing::Values(
        Refused{"", 0}, Refused{"   ", 3}, Refused{"v", 0}, Refused{"(v", 2}, Refused{"(v:)", 3},
        Refused{"(v {name: 'x'})", 3},                                  // property map
        Refused{"(v) WHERE v.x = 1", 4},                                // WHERE
        Refused{"(v:`Odd Label`)", 3},                                  // quoted name
        Refused{"(v:A:B)", 4}, Refused{"(v:A|B)", 4},                   // label expressions
        Refused{"(v)-[r:A|B]->(w)", 8},                                 // type alternatives
        Refused{"(v)-[*1..5]->(w)", 5},                                 // variable length
        Refused{"(v)-->(w)", 4},                                        // short form
        Refused{"(v)<-[r]->(w)", 9},                                    // two directions
        Refused{"(v)-[r]- >(w)", 9},                                    // split arrow
        Refused{"(v)-[r]->", 9},                                        // dangling relationship
        Refused{"(v); MATCH (n) DETACH DELETE n", 3},                   // a second statement
        Refused{"(v) CALL db.labels()", 4},                             // procedure call
        Refused{"(v) LOAD CSV FROM 'file:///etc/passwd' AS l", 4},      // file read
        Refused{"(v) // comment", 4}, Refused{"(v)/* c */", 3},         // comments
        Refused{"(v)\n-[r]->(w)", 3},                                   // line break
        Refused{"(v), (w)", 3},                                         // a second pattern
        Refused{"(\xc3\xa9)", 1},                                       // non-ASCII name
        Refused{"(1v)", 1}, Refused{"(v)-[r:1T]->(w)", 7}));

}  // namespace
