/*
 * Resizes the table and closes the gaps erases leave, working from the stored hashes without any
 * id's text.
 */
#include "core/in_memory/id_map.hpp"

namespace vorn::core::in_memory {

void IdMap::erase_cell(std::size_t hole) {
  // Cells further on in the run that would not be found past the hole move into it.
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; cells_[j].value != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = cells_[j].hash & mask;
    // With 8 cells, hole 6 and j wrapped to 1, a cell of home 7 stays but one of home 5 moves.
    const bool found_past_hole = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (found_past_hole) continue;
    cells_[hole] = cells_[j];
    hole = j;
  }
  cells_[hole] = Cell{};
  --held_;
}

void IdMap::reserve(std::size_t ids) {
  std::size_t capacity = std::max<std::size_t>(cells_.size(), 16);
  while (capacity < 2 * ids) capacity *= 2;
  // For 100 ids an empty map gets 256 cells; a larger table never shrinks.
  if (capacity != cells_.size()) grow(capacity);
}

void IdMap::clear() {
  // The swap releases the memory, which the vector's own clear() would keep.
  std::vector<Cell>().swap(cells_);
  held_ = 0;
}

void IdMap::grow(std::size_t capacity) {
  std::vector<Cell> old(capacity);
  old.swap(cells_);
  const std::size_t mask = capacity - 1;
  for (const Cell& c : old) {
    if (c.value == kEmpty) continue;
    // Held ids are distinct, so the first empty cell will do.
    std::size_t i = c.hash & mask;
    while (cells_[i].value != kEmpty) i = (i + 1) & mask;
    cells_[i] = c;
  }
}

}  // namespace vorn::core::in_memory
