#include "core/in_memory/id_map.hpp"

#include <algorithm>
#include <functional>

namespace vorn::core::in_memory {

std::uint32_t IdMap::hash_of(std::string_view id) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

std::size_t IdMap::probe(std::string_view id, std::uint32_t hash) const {
  const std::size_t mask = cells_.size() - 1;
  std::size_t i = hash & mask;
  while (cells_[i].value != kEmpty && !(cells_[i].hash == hash && cells_[i].id == id)) i = (i + 1) & mask;
  return i;
}

std::optional<std::uint32_t> IdMap::find(std::string_view id) const {
  if (held_ == 0) return std::nullopt;
  const Cell& c = cells_[probe(id, hash_of(id))];
  if (c.value == kEmpty) return std::nullopt;
  return c.value;
}

std::pair<std::uint32_t, bool> IdMap::try_emplace(std::string_view id, std::uint32_t value) {
  if (2 * (held_ + 1) > cells_.size()) grow(std::max<std::size_t>(16, 2 * cells_.size()));
  const std::uint32_t hash = hash_of(id);
  Cell& c = cells_[probe(id, hash)];
  if (c.value != kEmpty) return {c.value, false};
  c = {id, hash, value};
  ++held_;
  return {value, true};
}

bool IdMap::erase(std::string_view id) {
  if (held_ == 0) return false;
  std::size_t hole = probe(id, hash_of(id));
  if (cells_[hole].value == kEmpty) return false;
  // Cells further on in the run that would not be found past the hole move into it.
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; cells_[j].value != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = cells_[j].hash & mask;
    const bool found_past_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (found_past_hole) continue;
    cells_[hole] = cells_[j];
    hole = j;
  }
  cells_[hole] = Cell{};
  --held_;
  return true;
}

void IdMap::reserve(std::size_t ids) {
  std::size_t capacity = std::max<std::size_t>(cells_.size(), 16);
  while (capacity < 2 * ids) capacity *= 2;
  if (capacity != cells_.size()) grow(capacity);
}

void IdMap::clear() {
  std::vector<Cell>().swap(cells_);
  held_ = 0;
}

void IdMap::grow(std::size_t capacity) {
  std::vector<Cell> old(capacity);
  old.swap(cells_);
  const std::size_t mask = capacity - 1;
  for (const Cell& c : old) {
    if (c.value == kEmpty) continue;
    std::size_t i = c.hash & mask;
    while (cells_[i].value != kEmpty) i = (i + 1) & mask;
    cells_[i] = c;
  }
}

}  // namespace vorn::core::in_memory
