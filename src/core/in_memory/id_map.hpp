// Ids to numbers (a row's position, an index's slot), for the in-memory
// tables' id lookups. The ids are views of texts kept by the caller, which
// stay put while they are held here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core::in_memory {

// Open addressing, probed in order, at most half full: a lookup reads one
// cache line of cells (and the id's text only on a matching hash), and an
// insert allocates nothing, where a node-based map reads a bucket and a
// node and allocates the node. An erase moves later cells of the run back,
// so no tombstones build up.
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
  std::optional<std::uint32_t> find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id).has_value(); }
  // Holds `value` under `id` unless the id is held already: the number
  // held under it then, and whether it was added.
  std::pair<std::uint32_t, bool> try_emplace(std::string_view id, std::uint32_t value);
  bool erase(std::string_view id);
  // Brings the cells `id` would be looked up in into the cache (ahead of a
  // lookup in a run of them).
  void prefetch(std::string_view id) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[hash_of(id) & (cells_.size() - 1)]);
  }
  // Room for `ids` ids in all without growing.
  void reserve(std::size_t ids);
  void clear();

 private:
  struct Cell {
    std::string_view id;
    std::uint32_t hash = 0;
    std::uint32_t value = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static std::uint32_t hash_of(std::string_view id);
  // The cell holding `id`, or the empty cell ending its run.
  std::size_t probe(std::string_view id, std::uint32_t hash) const;
  void grow(std::size_t capacity);

  std::vector<Cell> cells_;  // a power of two of them, or none
  std::size_t held_ = 0;
};

}  // namespace vorn::core::in_memory
