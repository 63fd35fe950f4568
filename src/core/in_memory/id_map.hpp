// Ids to numbers (a row's position, an index's slot), for the in-memory
// tables' id lookups. The map keeps no id text: its owner knows the id of
// each number it holds (the row at a position, the id at a slot), and the
// calls that compare ids take a `same(value, id)` function object that says
// whether `value` is held for `id` now. It is given at each call, not kept,
// so that an owner may move.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core::in_memory {

// Open addressing, probed in order, at most half full, with cells of 8
// bytes (the id's 32-bit hash and its number): a lookup reads one cache
// line of cells, and asks the owner for the id's text only on a matching
// hash (once for a present id, about never for an absent one); an insert
// allocates nothing, where a node-based map reads a bucket and a node and
// allocates the node. An erase moves later cells of the run back, so no
// tombstones build up; it reads only the stored hashes.
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = default;
  IdMap& operator=(const IdMap&) = default;
  IdMap(IdMap&& o) noexcept : cells_(std::move(o.cells_)), held_(std::exchange(o.held_, 0)) {}
  IdMap& operator=(IdMap&& o) noexcept {
    cells_ = std::move(o.cells_);
    held_ = std::exchange(o.held_, 0);
    return *this;
  }

  std::size_t size() const { return held_; }
  bool empty() const { return held_ == 0; }

  // The number held under `id`: the held value whose hash is the id's and
  // for which `same(value, id)` is true.
  template <typename Same>
  std::optional<std::uint32_t> find(std::string_view id, const Same& same) const {
    if (held_ == 0) return std::nullopt;
    const Cell c = cells_[probe(id, hash_of(id), same)];
    if (c.value == kEmpty) return std::nullopt;
    return c.value;
  }
  template <typename Same>
  bool contains(std::string_view id, const Same& same) const {
    return find(id, same).has_value();
  }
  // Holds `value` under `id` unless the id is held already: the number
  // held under it then, and whether it was added. `value` itself is never
  // passed to `same` here (its row or slot may be filled in afterwards).
  template <typename Same>
  std::pair<std::uint32_t, bool> try_emplace(std::string_view id, std::uint32_t value, const Same& same) {
    if (2 * (held_ + 1) > cells_.size()) grow(std::max<std::size_t>(16, 2 * cells_.size()));
    const std::uint32_t hash = hash_of(id);
    Cell& c = cells_[probe(id, hash, same)];
    if (c.value != kEmpty) return {c.value, false};
    c = {hash, value};
    ++held_;
    return {value, true};
  }
  // Drops `id`, found as find() finds it; whether it was held.
  template <typename Same>
  bool erase(std::string_view id, const Same& same) {
    if (held_ == 0) return false;
    const std::size_t at = probe(id, hash_of(id), same);
    if (cells_[at].value == kEmpty) return false;
    erase_cell(at);
    return true;
  }
  // Drops the cell holding `value` under `id` (its owner knows the value
  // already: no text is compared, and the value's row or slot may be gone).
  bool erase_value(std::string_view id, std::uint32_t value) {
    return erase(id, [value](std::uint32_t held, std::string_view) { return held == value; });
  }
  // Brings the cells `id` would be looked up in into the cache (ahead of a
  // lookup in a run of them).
  void prefetch(std::string_view id) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[hash_of(id) & (cells_.size() - 1)]);
  }
  // Room for `ids` ids in all without growing.
  void reserve(std::size_t ids);
  void clear();

  // The hash the cells keep of an id.
  static std::uint32_t hash_of(std::string_view id) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
  }

 private:
  struct Cell {
    std::uint32_t hash = 0;
    std::uint32_t value = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // The cell holding `id`, or the empty cell ending its run.
  template <typename Same>
  std::size_t probe(std::string_view id, std::uint32_t hash, const Same& same) const {
    const std::size_t mask = cells_.size() - 1;
    std::size_t i = hash & mask;
    for (;;) {
      const Cell c = cells_[i];
      if (c.value == kEmpty || (c.hash == hash && same(c.value, id))) return i;
      i = (i + 1) & mask;
    }
  }
  void erase_cell(std::size_t hole);
  void grow(std::size_t capacity);

  std::vector<Cell> cells_;  // a power of two of them, or none
  std::size_t held_ = 0;
};

}  // namespace vorn::core::in_memory
