// A small, safe grammar of partial Cypher patterns, for patterns that come
// from outside the program (an agent's autocomplete request). Accepted:
//
//   pattern      := node ( relationship node )*
//   node         := "(" [ name ] [ ":" name ] ")"
//   relationship := "-[" [ name ] [ ":" name ] "]->"
//                 | "<-[" [ name ] [ ":" name ] "]-"
//                 | "-[" [ name ] [ ":" name ] "]-"
//
// with blanks (space, tab) allowed between tokens, every name matching
// ^[A-Za-z_][A-Za-z0-9_]*$. Anything else (property maps, WHERE, quotes,
// comments, ";", "|", "*", line breaks, CALL, LOAD, ...) is refused, so a
// pattern can only ever match: it reads no file, calls no procedure and
// writes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::cypher {

struct PatternParse {
  bool ok = false;
  std::vector<std::string> node_variables;          // in order of appearance
  std::vector<std::string> relationship_variables;  // in order of appearance
  std::size_t error_offset = 0;                     // byte offset of the refusal
  std::string error;                                // what was expected there
};

PatternParse parse_pattern(std::string_view text);

}  // namespace vorn::core::cypher
