// The opt-in equality index: for chosen field paths, the ids of the chunks
// holding each value. It only narrows a scan: a lookup either cannot answer
// (the caller scans) or names every chunk whose recorded value equals the
// looked-up value. Values that cannot serve as keys (lists, mappings, ...)
// are not recorded: such a field never equals a text or a number, and a
// lookup with such a value is not answered, so no match is ever lost.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/in_memory/row.hpp"

namespace vorn::core::in_memory {

// Hashes of ids are computed again when needed rather than kept in each
// entry (an id set holds one entry per chunk).
struct IdHash {
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash>;

class EqIndex {
 public:
  using Buckets = std::unordered_map<Datum, IdSet, DatumHash, DatumEqual>;
  using Entries = std::vector<std::pair<std::string, Datum>>;  // (field path, value)

  explicit EqIndex(std::vector<std::string> fields = {});

  // The indexed field paths, sorted, without duplicates.
  const std::vector<std::string>& fields() const { return field_names_; }

  // Records `row` under `id`, replacing what was recorded for it.
  void index(const std::string& id, const Row& row);
  // Records each row under its own id, as index() does, for many rows
  // expected to be new to the index (the rows of a large create): each id
  // is looked up once per field, where it is inserted. An id that turns out
  // to be recorded already (a stale entry, or a row given twice) is
  // recorded again the way index() records it, so the result is the same.
  void index_new(std::span<const Row* const> rows);
  // Makes room for `rows` more ids in each field's record (ahead of
  // index_new calls), so that they grow without re-hashing the ids held.
  void reserve_new(std::size_t rows);
  void remove(const std::string& id);
  void clear();
  // How many (id, field) entries are recorded.
  std::size_t entries() const;
  // Whether what is recorded under `id` is exactly what indexing `row` would
  // record (the same fields, values of the same kinds and equal).
  bool records(const std::string& id, const Row& row) const;

  struct Lookup {
    bool answered = false;
    const IdSet* ids = nullptr;  // nullptr with answered: no chunk
  };
  Lookup lookup(const std::string& field, const Datum& value) const;

  // The equality clauses of a group that may narrow a scan: the EQ clauses
  // at the top of an AND group, or the one EQ clause of an OR group of one.
  static std::vector<const FilterClause*> eq_clauses(const FilterTree& tree);
  // Ids in every answered lookup of `clauses`, or nullopt when none answers.
  std::optional<IdSet> intersect(const std::vector<const FilterClause*>& clauses) const;

  const std::unordered_map<std::string, Buckets>& forward() const { return forward_; }
  // What is recorded per id: (field path, value) in the order of fields().
  // Made on each call (for inspection, not for lookups).
  std::unordered_map<std::string, Entries> reverse() const;

 private:
  // Per indexed field (in the order of field_names_), the value recorded
  // for each id, keyed by the id's text in its bucket's set (which it
  // lives in as long as this entry). A number keeps its own kind and sign,
  // which equal keys of one bucket may not share.
  using Recorded = std::unordered_map<std::string_view, Datum, IdHash>;

  std::vector<std::string> field_names_;
  std::vector<FieldPath> paths_;
  std::unordered_map<std::string, Buckets> forward_;
  std::vector<Recorded> recorded_;
};

}  // namespace vorn::core::in_memory
