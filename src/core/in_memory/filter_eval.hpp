// Filter evaluation over native chunks. A filter tree is compiled once per
// call (field paths split, clause values converted, fuzzy patterns built)
// and then tested against each row.
//
// Null rules: EXISTS is true exactly when the field holds a value; a clause
// whose field and value are both null matches only EQ; one of them null
// matches only NE. An empty group matches every row; a NOT group holds one
// entry (several are refused when compiling).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "core/in_memory/row.hpp"

namespace vorn::core::in_memory {

class ChunkTable;
struct Column;

// TEXT_CONTAINS / ARRAY_CONTAINS on a value of the wrong kind, or an
// unhashable value looked up in a set or mapping: the host's TypeError.
class FilterTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fuzzy test of the FUZZY operator: the lower-cased texts within
// max(1, n / 4) edits, n being the code points of the filter text.
class FuzzyText {
 public:
  explicit FuzzyText(std::string_view filter_text);
  bool matches(std::string_view field_text) const;

 private:
  std::size_t threshold_;
  std::size_t length_;  // code points of the lower-cased filter text
  fuzzy::LevenshteinPattern pattern_;
};

class CompiledFilter {
 public:
  // std::invalid_argument for a NOT group of more than one entry.
  explicit CompiledFilter(const FilterTree& tree);
  ~CompiledFilter();
  CompiledFilter(CompiledFilter&&) noexcept;

  // Whether the row satisfies the tree. `table` supplies stored vectors when
  // a clause reads metadata "vector". Throws FilterTypeError.
  bool matches(const Row& row, const ChunkTable* table = nullptr) const;

  // The table's columns for the clauses that can be read from them (one per
  // clause, in tree order; nullptr for the others).
  struct Binding {
    std::vector<const Column*> columns;
    std::vector<std::uint32_t> codes;  // a text value's code in its column (absent: UINT32_MAX)
    bool columns_only = false;         // every clause reads a column: rows untouched
    // For block scans, per clause: an IN / NIN clause's text members as a
    // bitmap over its column's codes, and the clause's result on an absent field.
    std::vector<std::vector<std::uint8_t>> text_in;
    std::vector<std::uint8_t> absent;
    // Per clause (empty: none): the clause holds in every row the scan is
    // given (the rows were narrowed to it beforehand), so it is not read.
    std::vector<std::uint8_t> answered;
  };
  Binding bind(const ChunkTable& table) const;
  // Whether select_columns() applies: every clause reads a column and none can raise.
  bool columns_apply(const Binding& binding) const;
  // The matching rows among positions[0, n) (as their index there plus
  // `base`), appended to `out` in order: the clauses read the columns'
  // typed arrays a block of rows at a time and the tree combines the
  // blocks' flags. The same answers as matches(); reads rows only for cells
  // the arrays cannot answer.
  void select_columns(const std::uint32_t* positions, std::size_t n, std::size_t base, const Binding& binding,
                      std::vector<std::size_t>& out) const;
  // As matches(), for the row at `position` of the bound table.
  bool matches(const Row& row, const ChunkTable* table, std::uint32_t position, const Binding& binding) const;
  // Whether some clause can raise (then every row must be evaluated: no
  // candidate narrowing and no short-circuit).
  bool can_raise() const;
  // The entries of the top AND group that ask a metadata field, read from a
  // bound column, to equal a text: each one's slot, path and text. A row
  // satisfies such an entry exactly when its cell holds that text (no other
  // kind of value equals a text).
  struct TextConjunct {
    std::size_t slot;
    const FieldPath* path;
    const std::string* text;
  };
  std::vector<TextConjunct> text_conjuncts(const Binding& binding) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  std::size_t clause_count_ = 0;
};

// One clause against given values (the predicates behind the query module's
// helpers). `field` and `value` may be null pointers for absent values.
bool evaluate_clause(FilterOperator op, const Datum* field, const Datum* value);

// The messages of the type errors.
std::string array_contains_message(const Datum& field);
std::string text_contains_field_message(const Datum& field);
std::string text_contains_value_message(const Datum& value);

}  // namespace vorn::core::in_memory
