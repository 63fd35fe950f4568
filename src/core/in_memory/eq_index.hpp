// The opt-in equality index: for chosen field paths, the ids of the chunks
// holding each value. It only narrows a scan: a lookup either cannot answer
// (the caller scans) or names every chunk whose recorded value equals the
// looked-up value. Values that cannot serve as keys (lists, mappings, ...)
// are not recorded: such a field never equals a text or a number, and a
// lookup with such a value is not answered, so no match is ever lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/filters/filter_tree.hpp"
#include "core/in_memory/id_map.hpp"
#include "core/in_memory/row.hpp"

namespace vorn::core::in_memory {

struct IdHash {
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash>;

class IdList;

// Each recorded id once, at a slot (a number reused once the id is
// dropped); per field and slot, what that id records. Kept behind a
// pointer: the id lists point at it, and it stays put when the index moves.
struct IdSlots {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Entry {
    Datum value;                // the row's own value (a text shares its bucket's key)
    IdList* bucket = nullptr;   // nullptr: nothing recorded for this field
    std::uint32_t at = 0;       // place in the bucket's list
  };
  std::vector<Datum> ids;  // per slot; Null: free
  std::vector<std::uint32_t> free;
  std::vector<std::vector<Entry>> recorded;  // per field (in the index's order), per slot
  IdMap by_id;                               // ids to slots (the texts are those of `ids`)
  auto same_id() const {
    return [this](std::uint32_t slot, std::string_view id) { return ids[slot].text() == id; };
  }

  // The slot holding `id`, or kNone.
  std::uint32_t find(std::string_view id) const { return by_id.find(id, same_id()).value_or(kNone); }
  bool holds(std::string_view id) const { return by_id.contains(id, same_id()); }
  // A free slot holding `id` (new to these slots; no field recorded yet).
  std::uint32_t take(Datum id);
  void drop(std::uint32_t slot);
  void reserve(std::size_t more);
};

// The ids recorded under one value of one field, in no particular order.
class IdList {
 public:
  IdList(const IdSlots* slots, std::uint32_t field) : slots_(slots), field_(field) {}

  class iterator {
   public:
    iterator(const IdSlots* slots, const std::uint32_t* at) : slots_(slots), at_(at) {}
    const std::string& operator*() const { return slots_->ids[*at_].text(); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const IdSlots* slots_;
    const std::uint32_t* at_;
  };
  iterator begin() const { return {slots_, members_.data()}; }
  iterator end() const { return {slots_, members_.data() + members_.size()}; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::size_t count(std::string_view id) const;

 private:
  friend class EqIndex;
  const IdSlots* slots_;
  std::uint32_t field_;
  std::vector<std::uint32_t> members_;  // slots
};

class EqIndex {
 public:
  using Buckets = std::unordered_map<Datum, IdList, DatumHash, DatumEqual>;
  using Entries = std::vector<std::pair<std::string, Datum>>;  // (field path, value)

  explicit EqIndex(std::vector<std::string> fields = {});

  // The indexed field paths, sorted, without duplicates.
  const std::vector<std::string>& fields() const { return field_names_; }

  // Records `row` under `id`, replacing what was recorded for it.
  void index(const std::string& id, const Row& row);
  // Records each row under its own id, as index() does, for many rows
  // expected to be new to the index (the rows of a large create): each id
  // is looked up once, where it is given its slot. An id recorded already
  // (a stale entry, or a row given twice) is recorded again by index().
  void index_new(std::span<const Row* const> rows);
  // Makes room for `rows` more ids (ahead of index_new calls), so that the
  // id table grows without re-hashing the ids held.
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
    const IdList* ids = nullptr;  // nullptr with answered: no chunk
  };
  Lookup lookup(const std::string& field, const Datum& value) const;

  // The equality clauses of a group that may narrow a scan: the EQ clauses
  // at the top of an AND group, or the one EQ clause of an OR group of one.
  static std::vector<const FilterClause*> eq_clauses(const FilterTree& tree);

  const std::unordered_map<std::string, Buckets>& forward() const { return forward_; }
  // What is recorded per id: (field path, value) in the order of fields().
  // Made on each call (for inspection, not for lookups).
  std::unordered_map<std::string, Entries> reverse() const;

 private:
  // Records `value` (a key) for field `field` at `slot`, in `buckets` (that field's).
  void add(Buckets& buckets, std::uint32_t field, std::uint32_t slot, const Datum& value);

  std::vector<std::string> field_names_;
  std::vector<FieldPath> paths_;
  std::unordered_map<std::string, Buckets> forward_;
  std::unique_ptr<IdSlots> slots_;
};

}  // namespace vorn::core::in_memory
