// JSON paths of the SQL back end's filter and sort keys ("metadata.a.b",
// "metadata.items[0]"): the character check, the cut into key and index
// steps, and the sort type a path's leaf key chooses. Plain C++; the
// translators turn the steps into SQLAlchemy expressions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::sql {

// One step of a path: a key (text) or an array position.
struct PathStep {
  bool is_index = false;
  std::string key;       // the key, or the index's digits as written
  std::int64_t index = 0;  // the position, for an index step
};

// A key split at its first dot: the column and the path after it.
struct SplitKey {
  bool dotted = false;
  std::string column;
  std::string path;
};
SplitKey split_key(std::string_view key);

// Non-empty and made only of ASCII letters, digits, '_', '.', '[' and ']'.
bool is_valid_json_path(std::string_view path);

// Cuts a path into steps, left to right, taking the first alternative that
// matches at each position: an optional dot and a run of characters other
// than '.', '[' and ']' (a key); '[' digits ']' (an index); '[' a run of
// characters other than ']' ']' (a key). Where none matches, one character
// is skipped. No validity check is made.
// An index whose digits do not fit in 64 bits stays a key step.
std::vector<PathStep> parse_json_path(std::string_view path);

// The type a sort on a JSON path uses, chosen by the name of its leaf key.
enum class SortCast { Integer, Float, Text };

// The text after the last dot, cut before its first '[', with closing
// brackets and quotes stripped from both ends.
std::string leaf_key(std::string_view path);
SortCast sort_cast_for(std::string_view path);

// Index digits written back in plain decimal ("007" gives "7").
std::string plain_decimal(std::string_view digits);

}  // namespace vorn::core::sql
