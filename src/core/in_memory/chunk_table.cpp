/*
 * Stores rows in a vector of entries found by id, puts their embeddings into a matrix made of
 * equal blocks, and answers filters, sorting, paging, similarity and fuzzy ranking over them. An
 * entry's position ties the parts together: the id map, the per-path columns, the stamps and the
 * list of live positions all refer to it, so a write has to bring each of them along. Erased
 * entries stay as holes until compaction renumbers the rows. Queries try to narrow the candidates
 * by ids or text postings first, then scan columns or rows, in several parts when the list is
 * long.
 */
#include "core/in_memory/chunk_table.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <queue>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/fuzzy/fuzzy.hpp"
#include "core/in_memory/parallel.hpp"
#include "core/in_memory/tuning.hpp"
#include "core/in_memory/vector_kernel.hpp"

namespace vorn::core::in_memory {

// --- columns -----------------------------------------------------------------------

namespace {
// Takes the row at `position` out of its code's postings: the list's last
// entry moves into its place (and that row's cell learns its new place).
void drop_posting(std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& postings,
                  std::vector<Column::Cell>& cells, std::uint32_t position) {
  const Column::Cell& cell = cells[position];
  auto it = postings.find(cell.code);
  if (it == postings.end()) return;
  auto& list = it->second;
  const std::uint32_t slot = cell.slot;
  // Removal in constant time, at the price of order: dropping row 4 from [4, 9, 7] gives [7, 9],
  // and row 7's cell now says slot 0. When the row is itself the last entry, the assignment
  // changes nothing and the pop removes it.
  if (slot < list.size() && list[slot] == position) {
    const std::uint32_t moved = list.back();
    list[slot] = moved;
    cells[moved].slot = slot;
    list.pop_back();
  }
  // An emptied list is erased, so rows_with answers nullptr for a text that no row holds any
  // longer.
  if (list.empty()) postings.erase(it);
}
}  // namespace

// The postings are built by the first call and from then on kept up by set_cell. nullptr means
// that no row holds the text, whether it was never seen or its last row has gone. The pointer
// leads into the postings themselves, so a later write to the column can change or erase the list
// behind it.
const std::vector<std::uint32_t>* Column::rows_with(const std::string& text) {
  if (!postings) {
    postings.emplace();
    for (std::uint32_t p = 0; p < cells.size(); ++p)
      if (cells[p].kind == Cell::Kind::Text) {
        auto& list = (*postings)[cells[p].code];
        cells[p].slot = static_cast<std::uint32_t>(list.size());
        list.push_back(p);
      }
  }
  auto code = codes.find(text);
  if (code == codes.end()) return nullptr;
  auto it = postings->find(code->second);
  return it == postings->end() ? nullptr : &it->second;
}

// Writes the cell and then mirrors it into three flat arrays, which have to stay as long as cells.
// A zero in numbers or text_codes says nothing by itself: the first text of a column has code 0
// too, so kinds must be read first.
void Column::set(std::size_t position, const Datum* value) {
  set_cell(position, value);
  if (kinds.size() < cells.size()) {
    kinds.resize(cells.size());
    numbers.resize(cells.size());
    text_codes.resize(cells.size());
  }
  const Cell& cell = cells[position];
  kinds[position] = static_cast<std::uint8_t>(cell.kind);
  numbers[position] = cell.kind == Cell::Kind::Number ? cell.number : 0.0;
  text_codes[position] = cell.kind == Cell::Kind::Text ? cell.code : 0;
}

void Column::set_cell(std::size_t position, const Datum* value) {
  if (cells.size() <= position) cells.resize(position + 1);
  Cell& cell = cells[position];
  // Has to come before the cell is reset, because drop_posting reads the old code and slot from
  // it.
  if (postings && cell.kind == Cell::Kind::Text)
    drop_posting(*postings, cells, static_cast<std::uint32_t>(position));
  cell = Cell{};
  cell.value = value;
  // A row without the field, or a dead one, keeps the default cell.
  if (!value) return;
  switch (value->kind()) {
    case Datum::Kind::Bool:
      cell.kind = Cell::Kind::Number;
      cell.number = value->number();
      return;
    case Datum::Kind::Int: {
      // Whole numbers up to 2^53 convert to double exactly. Beyond that neighbours merge (2^53 + 1
      // would become 2^53 and compare equal to it), so such values are left as Other.
      constexpr std::int64_t kLimit = std::int64_t{1} << 53;
      const std::int64_t i = value->as_int();
      if (i >= -kLimit && i <= kLimit) {
        cell.kind = Cell::Kind::Number;
        cell.number = static_cast<double>(i);
        return;
      }
      break;
    }
    case Datum::Kind::Float:
      // NaN is kept out of the numbers and ends up as Other as well.
      if (!std::isnan(value->as_float())) {
        cell.kind = Cell::Kind::Number;
        cell.number = value->as_float();
        return;
      }
      break;
    case Datum::Kind::Text: {
      // The size is read before the insertion, so a new text gets the next free number and a known
      // one keeps its own: "a", "b", "a" give 0, 1, 0. Codes are not taken back when a text leaves
      // the column, which keeps the codes in other cells valid.
      auto [it, added] = codes.emplace(value->text(), static_cast<std::uint32_t>(codes.size()));
      cell.kind = Cell::Kind::Text;
      cell.code = it->second;
      // Appended in the order of writing, so once rows are rewritten a list is no longer
      // ascending. Readers that need table order sort it or go through a bitmap.
      if (postings) {
        auto& list = (*postings)[cell.code];
        cell.slot = static_cast<std::uint32_t>(list.size());
        list.push_back(static_cast<std::uint32_t>(position));
      }
      return;
    }
    default:
      break;
  }
  cell.kind = Cell::Kind::Other;
}

const Column& ChunkTable::column(const FieldPath& path) const { return mutable_column(path); }

// Builds the column when a path is first asked for; later calls find it under the path's text.
// Although const, it writes to the table then, and it takes no lock, so it must not run alongside
// other uses of the same table.
Column& ChunkTable::mutable_column(const FieldPath& path) const {
  auto& slot = columns_[path.text()];
  if (!slot) {
    slot = std::make_unique<PathColumn>(PathColumn{path, Column{}});
    slot->column.cells.resize(entries_.size());
    for (std::uint32_t p = 0; p < entries_.size(); ++p)
      if (entries_[p].alive) slot->column.set(p, path.resolve(entries_[p].row));
    Column& column = slot->column;
    // With no live row set() never ran, so the flat arrays are brought to the length of cells
    // here.
    column.kinds.resize(column.cells.size());
    column.numbers.resize(column.cells.size());
    column.text_codes.resize(column.cells.size());
  }
  return slot->column;
}

// Resolves the row again for every column in existence. A dead entry passes nullptr, which empties
// its cells and takes it out of the postings.
void ChunkTable::update_columns(std::uint32_t position) {
  for (auto& [text, bound] : columns_)
    bound->column.set(position, entries_[position].alive ? bound->path.resolve(entries_[position].row) : nullptr);
}

// --- storage -----------------------------------------------------------------------

float* ChunkTable::matrix_row(std::int32_t r) const {
  const auto row = static_cast<std::size_t>(r);
  // The high bits of the row number pick the block and the low bits the row inside it. With 8 rows
  // to a block and a dimension of 4, row 21 is row 5 of block 2, starting at float 20.
  return blocks_[row >> block_shift_].get() + (row & ((std::size_t{1} << block_shift_) - 1)) * dim_;
}

// Rounds down to a power of two so that matrix_row can work with a shift and a mask: a limit of
// 341 rows gives 256. A dimension of 0 counts as 1 to keep the division defined, and a very long
// vector still gets one row per block.
std::size_t ChunkTable::block_rows(std::uint32_t dim) {
  const std::size_t row_bytes = std::max<std::size_t>(dim, 1) * sizeof(float);
  const std::size_t rows = std::clamp<std::size_t>(kMaxBlockBytes / row_bytes, 1, kMaxBlockRows);
  std::size_t out = 1;
  while (out * 2 <= rows) out *= 2;
  return out;
}

// The first usable embedding fixes the dimension, and only clear() lifts it again. Embeddings of
// another length stay in their rows, outside the matrix.
void ChunkTable::set_dim(std::uint32_t dim) {
  dim_ = dim;
  has_dim_ = true;
  const std::size_t rows = block_rows(dim);
  block_shift_ = 0;
  while ((std::size_t{1} << block_shift_) < rows) ++block_shift_;
}

// Tells whether a slab can serve as a matrix block as it is: it is one of this table's already, or
// it is completely filled and has exactly the size of a block.
bool ChunkTable::whole_block(const VectorSlab& slab) const {
  if (slab.first_row >= 0) return slab.owner == this;
  const std::size_t size = (std::size_t{1} << block_shift_) * dim_;
  return has_dim_ && dim_ != 0 && slab.block_dim == dim_ && slab.values && slab.capacity == size && slab.used == size;
}

bool ChunkTable::take_over(VectorSlab& slab) {
  // The rows of one slab arrive one by one. The first hands the block over, and the others find it
  // taken and need only their offset.
  if (slab.first_row >= 0) return slab.owner == this;
  // Neither list may grow here: without spare capacity, which reserve() provides, the answer is
  // false and place_vector copies the values instead. Nothing has been changed at that point.
  if (!whole_block(slab) || blocks_.size() == blocks_.capacity()) return false;
  // The rows of the blocks already made that no row holds yet become free
  // rows; the slab's block goes after them.
  const std::size_t end = blocks_.size() << block_shift_;
  const std::size_t unused = end - static_cast<std::size_t>(matrix_rows_);
  if (free_rows_.capacity() - free_rows_.size() < unused) return false;
  // Pushed from high to low, so the lowest row is handed out first. With blocks of 8, two blocks
  // and matrix_rows_ at 11, rows 15 down to 11 become free, the slab takes rows 16 to 23, and
  // matrix_rows_ becomes 24.
  for (std::size_t r = end; r > static_cast<std::size_t>(matrix_rows_); --r)
    free_rows_.push_back(static_cast<std::int32_t>(r - 1));
  blocks_.push_back(std::move(slab.values));
  slab.first_row = static_cast<std::int32_t>(end);
  slab.owner = this;
  matrix_rows_ = static_cast<std::int32_t>(end + (std::size_t{1} << block_shift_));
  return true;
}

// The floats are left uninitialised, so a matrix row must be written before it is read. Growing
// blocks_ moves only the pointers, and rows already placed keep their addresses.
void ChunkTable::add_block() {
  blocks_.push_back(std::make_unique_for_overwrite<float[]>((std::size_t{1} << block_shift_) * dim_));
}

// Makes room ahead for a batch: blocks for the embeddings that will be copied, and list capacity
// for the slabs that will be taken over whole. It can also fix the table's dimension, from the
// first usable embedding of the batch.
void ChunkTable::reserve(std::span<const Row* const> rows) {
  std::size_t needed = 0;
  std::size_t whole = 0;  // slabs to take over (at most: rows of one slab may not be adjacent)
  const VectorSlab* last = nullptr;
  for (const Row* row : rows) {
    const StoredVector& v = row->vector;
    if (v.state != StoredVector::State::Ok) continue;
    if (!has_dim_) set_dim(v.dim);
    if (v.dim != dim_ || dim_ == 0) continue;
    if (v.slab && whole_block(*v.slab)) {
      if (v.slab.get() != last && v.slab->first_row < 0) ++whole;
      last = v.slab.get();
      continue;
    }
    ++needed;
  }
  if (needed > free_rows_.size()) {
    // Free rows are used up first: with 10 rows handed out, 5 needed and 2 free, 13 rows are
    // wanted, which makes two blocks of 8.
    const std::size_t rows_wanted = static_cast<std::size_t>(matrix_rows_) + needed - free_rows_.size();
    blocks_.reserve((rows_wanted >> block_shift_) + 1 + whole);
    while ((blocks_.size() << block_shift_) < rows_wanted) add_block();
  }
  if (whole == 0) return;
  blocks_.reserve(blocks_.size() + whole);
  // take_over may turn each row not yet handed out in the present blocks into a free row, so the
  // free list gets capacity for that many more.
  free_rows_.reserve(free_rows_.size() + (blocks_.size() << block_shift_) - static_cast<std::size_t>(matrix_rows_));
}

// For a row that will not be stored although its slab has become a block of this table: its matrix
// row would otherwise stay unused. A row already placed has given up its slab, so the call does
// nothing for it.
void ChunkTable::discard(Row& row) {
  StoredVector& v = row.vector;
  if (v.state != StoredVector::State::Ok || !v.slab || v.slab->first_row < 0 || v.slab->owner != this) return;
  free_rows_.push_back(v.slab->first_row + static_cast<std::int32_t>(v.slab_offset / dim_));
  v.slab.reset();
}

void ChunkTable::reserve_rows(std::size_t rows) {
  // Grown at least twofold, so that many small writes still grow the table
  // in few steps.
  const std::size_t rows_after = entries_.size() + rows;
  if (entries_.capacity() < rows_after) entries_.reserve(std::max(rows_after, 2 * entries_.capacity()));
  by_id_.reserve(by_id_.size() + rows);  // (grown by doubling)
}

// Leaves an embedding in one of three places: in the row itself when its length is not the
// table's, in the block its slab has become, or copied into a free or new matrix row. matrix_row
// is set only in the last two cases.
void ChunkTable::place_vector(Row& row) {
  StoredVector& v = row.vector;
  if (v.state != StoredVector::State::Ok) return;
  if (!has_dim_) set_dim(v.dim);
  if (v.dim != dim_ || dim_ == 0) {  // kept in the row itself
    v.own_values();
    return;
  }
  if (v.slab && take_over(*v.slab)) {
    v.matrix_row = v.slab->first_row + static_cast<std::int32_t>(v.slab_offset / dim_);
    v.slab.reset();
    return;
  }
  std::int32_t r;
  if (!free_rows_.empty()) {
    r = free_rows_.back();
    free_rows_.pop_back();
  } else {
    if ((static_cast<std::size_t>(matrix_rows_) >> block_shift_) >= blocks_.size()) add_block();
    r = matrix_rows_++;
  }
  // The copy has to come before drop_values(), which gives up the source.
  std::memcpy(matrix_row(r), v.values().data(), dim_ * sizeof(float));
  v.matrix_row = r;
  v.drop_values();
}

// The -1 keeps a second call from putting the same matrix row on the free list twice, which would
// give two embeddings one place. The floats stay as they are until the row is handed out again.
void ChunkTable::release_vector(Row& row) {
  if (row.vector.matrix_row >= 0) free_rows_.push_back(row.vector.matrix_row);
  row.vector.matrix_row = -1;
}

// The span points into the matrix or into the row, so it holds only as long as the row keeps its
// embedding: a released matrix row can be overwritten by the next one placed.
std::span<const float> ChunkTable::vector_of(const Row& row) const {
  if (row.vector.matrix_row >= 0) return {matrix_row(row.vector.matrix_row), dim_};
  return row.vector.values();
}

// A row whose embedding lies in the matrix carries only the matrix row's number, so its table has
// to be passed along.
std::span<const float> vector_values(const Row& row, const ChunkTable* table) {
  if (table) return table->vector_of(row);
  return row.vector.values();
}

namespace {
// One counter for all tables of the process, so no two tables and no two states of one table share
// a number. Relaxed order is enough, since only the uniqueness of the numbers matters.
std::atomic<std::uint64_t> table_changes{0};
}  // namespace

ChunkTable::ChunkTable() : changes_(table_changes.fetch_add(1, std::memory_order_relaxed) + 1) {}

void ChunkTable::changed() { changes_ = table_changes.fetch_add(1, std::memory_order_relaxed) + 1; }

// Replaces the row at a position and returns the former payload, which the table no longer holds.
// Position and stored id stay, so the id map needs no change.
void* ChunkTable::put_at(std::uint32_t position, Row&& row, void* payload) {
  changed();
  Entry& e = entries_[position];
  // Comes before the row is overwritten, since the number of its matrix row is stored in it.
  release_vector(e.row);
  void* old = e.payload;
  Datum id = std::move(e.row.id);  // the id lookup's key is a view of its text
  e.row = std::move(row);
  e.row.id = std::move(id);
  e.payload = payload;
  clear_stamp(position);
  place_vector(e.row);
  update_columns(position);
  return old;
}

// Returns nullptr for a new id and the replaced payload for a stored one, which keeps its
// position.
void* ChunkTable::put(Row&& row, void* payload) {
  const std::string& id = row.id.text();
  if (const auto stored = by_id_.find(id, same_id())) return put_at(*stored, std::move(row), payload);
  changed();
  Entry& added = entries_.emplace_back();  // the row moved once, into its place
  added.row = std::move(row);
  added.payload = payload;
  added.alive = true;
  place_vector(added.row);
  // The map's key is a view, so it is taken from the text of the stored row and not from the
  // argument.
  by_id_.try_emplace(added.row.id.text(), static_cast<std::uint32_t>(entries_.size() - 1), same_id());
  ++live_;
  // A new row has the highest position, so appending keeps the list ascending. A stale list is
  // left alone, as positions() will rebuild it.
  if (!positions_stale_) positions_.push_back(static_cast<std::uint32_t>(entries_.size() - 1));
  update_columns(static_cast<std::uint32_t>(entries_.size() - 1));
  return nullptr;
}

// Does the work of put() with a single lookup, as try_emplace either finds the stored position or
// claims the next one, and returns the position as well.
std::pair<void*, std::uint32_t> ChunkTable::put_placed(Row&& row, void* payload) {
  const auto position = static_cast<std::uint32_t>(entries_.size());
  // `position` is claimed before the row is there: nothing reads it until append_claimed.
  auto [stored, fresh] = by_id_.try_emplace(row.id.text(), position, same_id());
  if (!fresh) return {put_at(stored, std::move(row), payload), stored};
  append_claimed(position, std::move(row), payload);
  return {nullptr, position};
}

// Only for ids not yet stored. On a refusal the row has not been moved from, so the caller still
// has it whole.
std::optional<std::uint32_t> ChunkTable::put_new(Row&& row, void* payload) {
  const auto position = static_cast<std::uint32_t>(entries_.size());
  if (!by_id_.try_emplace(row.id.text(), position, same_id()).second) return std::nullopt;
  append_claimed(position, std::move(row), payload);
  return position;
}

// Undoes put_new for the row added last: it pops the end of both lists, so any other position
// would remove the wrong row. The columns are updated before the pop because they read the entry.
void ChunkTable::take_back_new(std::uint32_t position) {
  changed();
  Entry& e = entries_[position];
  by_id_.erase_value(e.row.id.text(), position);
  release_vector(e.row);
  e.alive = false;
  update_columns(position);  // its cells absent again
  clear_stamp(position);
  entries_.pop_back();
  --live_;
  if (!positions_stale_) positions_.pop_back();
}

// Second half of an insertion. The id must already be mapped to `position`, and `position` must be
// the current length of entries_. If storing the row throws, the claim is withdrawn before the
// exception goes on.
void ChunkTable::append_claimed(std::uint32_t position, Row&& row, void* payload) {
  const std::string_view id = row.id.text();  // (its text stays as the row moves)
  try {
    changed();
    Entry& added = entries_.emplace_back();
    added.row = std::move(row);
    added.payload = payload;
    added.alive = true;
    place_vector(added.row);
  } catch (...) {
    by_id_.erase_value(id, position);  // as put() leaves it (no row at `position` to read)
    throw;
  }
  ++live_;
  if (!positions_stale_) positions_.push_back(position);
  update_columns(position);
}

bool ChunkTable::set_metadata_members(const std::string& id,
                                      std::span<std::pair<std::string_view, Datum>> members) {
  const auto stored = by_id_.find(id, same_id());
  if (!stored) return false;
  return set_metadata_members_at(*stored, members);
}

bool ChunkTable::set_metadata_members_at(std::uint32_t position,
                                         std::span<std::pair<std::string_view, Datum>> members) {
  // The refusals (metadata that is no map, or a member named "vector") come before changed() and
  // before the first member is written, so false means that nothing was touched.
  if (entries_[position].row.metadata.kind() != Datum::Kind::Map) return false;
  for (const auto& [key, value] : members)
    if (key == "vector") return false;
  changed();
  set_members_at(position, members);
  return true;
}

void ChunkTable::set_members_at(std::uint32_t position, std::span<std::pair<std::string_view, Datum>> members) {
  Datum& metadata = entries_[position].row.metadata;
  bool moved = false;
  // The values are moved out of the list here, while its keys stay usable and are compared again
  // below.
  for (auto& [key, value] : members) moved |= !metadata.set_member(key, std::move(value));
  // One member for which set_member returns false is enough to resolve every column again, since
  // the cells hold pointers to the values.
  if (moved) {
    update_columns(position);
    return;
  }
  for (auto& [text, bound] : columns_) {
    const FieldPath& path = bound->path;
    bool reads = false;
    for (const auto& [key, value] : members) {
      // Otherwise only the columns that read a changed member are refreshed: a nested path whose
      // first segment is the key, or a top-level path equal to it. Setting "lang" leaves a column
      // whose path begins with "size" alone.
      if ((path.kind() == FieldPath::Kind::Nested && !path.segments().empty() && path.segments()[0] == key) ||
          (path.kind() == FieldPath::Kind::TopLevel && path.text() == key))
        reads = true;
    }
    if (reads) bound->column.set(position, path.resolve(entries_[position].row));
  }
}

void ChunkTable::set_stamp(std::uint32_t position, std::uint64_t a, std::uint64_t b) {
  // stamps_ may be shorter than entries_. It is filled up here, with zeros for the entries that
  // have no stamp yet.
  if (stamps_.size() < entries_.size()) stamps_.resize(entries_.size());
  stamps_[position] = {a, b};
}

// Updates members, payload and, unless `content` is null, the content in one step, and returns the
// former payload. A refusal returns nullptr before anything has changed.
void* ChunkTable::update_at(std::uint32_t position, std::span<std::pair<std::string_view, Datum>> members,
                            const Datum* content, std::uint32_t content_length, void* payload) {
  Entry& e = entries_[position];
  if (e.row.metadata.kind() != Datum::Kind::Map) return nullptr;
  for (const auto& [key, value] : members)
    if (key == "vector") return nullptr;
  changed();
  set_members_at(position, members);
  if (content) {
    e.row.content = *content;
    e.row.content_length = content_length;
  }
  if (!e.row.score.is_null()) e.row.score = Datum();
  void* old = e.payload;
  e.payload = payload;
  clear_stamp(position);
  return old;
}

// Leaves a hole instead of closing the gap, so the positions of other rows hold until compact()
// runs. Returns the payload for the caller to deal with, or nullptr for an unknown id.
void* ChunkTable::erase(const std::string& id) {
  const auto stored = by_id_.find(id, same_id());
  if (!stored) return nullptr;
  const std::uint32_t position = *stored;
  changed();
  Entry& e = entries_[position];
  // The map goes first: its key is a view of the id text that resetting the entry destroys.
  by_id_.erase_value(id, position);
  release_vector(e.row);
  void* old = e.payload;
  e = Entry{};
  clear_stamp(position);
  --live_;
  // Removing one position from the middle would shift the rest of the list, so it is only marked,
  // and the next positions() builds it anew.
  positions_stale_ = true;
  update_columns(position);
  // Small tables keep their holes, larger ones are packed once the live rows fall below the set
  // share. Positions taken before an erase may therefore be void after it.
  if (entries_.size() > kCompactMinEntries && live_ < entries_.size() / kCompactLiveShare) compact();
  return old;
}

std::vector<void*> ChunkTable::payloads() const {
  std::vector<void*> out;
  out.reserve(live_);
  for (const Entry& e : entries_)
    if (e.alive) out.push_back(e.payload);
  return out;
}

// Hands the live payloads to the caller and forgets the dimension too, so the next embedding may
// have any length.
std::vector<void*> ChunkTable::clear() {
  changed();
  std::vector<void*> out;
  out.reserve(live_);
  for (Entry& e : entries_)
    if (e.alive) out.push_back(e.payload);
  entries_.clear();
  // The swap gives the memory back, where a plain clear would keep the capacity.
  std::vector<std::array<std::uint64_t, 2>>().swap(stamps_);
  by_id_.clear();
  columns_.clear();
  positions_stale_ = true;
  live_ = 0;
  blocks_.clear();
  free_rows_.clear();
  matrix_rows_ = 0;
  has_dim_ = false;
  dim_ = 0;
  block_shift_ = 0;
  return out;
}

// Moves the live entries together in their old order and rebuilds what depends on positions. The
// matrix is not touched: each row carries its matrix row number with it, so blocks and free rows
// stay valid.
void ChunkTable::compact() {
  changed();
  std::vector<Entry> kept;
  kept.reserve(live_);
  for (Entry& e : entries_)
    if (e.alive) kept.push_back(std::move(e));
  entries_ = std::move(kept);
  std::vector<std::array<std::uint64_t, 2>>().swap(stamps_);  // (an update then converts its rows once in full)
  columns_.clear();
  positions_stale_ = true;
  by_id_.clear();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) by_id_.try_emplace(entries_[i].row.id.text(), i, same_id());
}

// Makes `rows` the table's new content, in their order. An item without a row stands for the
// stored row of that id and is passed over when there is none. Returns the payloads of the old
// rows that no item took up.
std::vector<void*> ChunkTable::replace_all(std::vector<Incoming> rows) {
  changed();
  std::vector<Entry> old = std::move(entries_);
  std::vector<std::array<std::uint64_t, 2>>().swap(stamps_);
  // The old rows' ids to their positions in `old`; a row taken from `old`
  // is no longer looked up there (its entry is moved out).
  IdMap old_ids = std::move(by_id_);
  std::vector<bool> reused(old.size(), false);
  const auto same_old_id = [&](std::uint32_t at, std::string_view id) {
    // reused is tested first, because the id text of an entry already moved out is gone. A second
    // item naming the same old row therefore finds nothing.
    return !reused[at] && old[at].row.id.text() == id;
  };
  columns_.clear();
  positions_stale_ = true;
  entries_.clear();
  by_id_.clear();
  live_ = 0;
  for (Incoming& in : rows) {
    if (!in.row) {
      const auto at = old_ids.find(in.id, same_old_id);
      if (!at) continue;
      reused[*at] = true;
      Entry e = std::move(old[*at]);
      e.payload = in.payload;
      const std::string& id = e.row.id.text();
      // An earlier item has already stored this id, as when a full row "x" is followed by a
      // reference to "x". The earlier one stays, and the old row gives its matrix row back.
      if (by_id_.contains(id, same_id())) {
        release_vector(e.row);
        continue;
      }
      by_id_.try_emplace(id, static_cast<std::uint32_t>(entries_.size()), same_id());
      entries_.push_back(std::move(e));
      ++live_;
      continue;
    }
    Row row = std::move(*in.row);
    // The item's id decides, whatever id the row brought with it.
    row.id = Datum::text(in.id);
    put(std::move(row), in.payload);
  }
  std::vector<void*> dropped;
  // Only now is it known which old rows were not taken up. Until here their matrix rows stayed
  // reserved, so no new embedding could overwrite one that a later item still wanted.
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!old[i].alive || reused[i]) continue;
    release_vector(old[i].row);
    dropped.push_back(old[i].payload);
  }
  return dropped;
}

// The pointer leads into entries_, so a write that appends, erases or compacts can invalidate it.
const ChunkTable::Entry* ChunkTable::find(const std::string& id) const {
  const auto stored = by_id_.find(id, same_id());
  return stored ? &entries_[*stored] : nullptr;
}

std::optional<std::uint32_t> ChunkTable::position_of(std::string_view id) const {
  return by_id_.find(id, same_id());
}

// Gives the live positions in ascending order, rebuilding the list after an erase or a reset. That
// rebuild writes to the table despite the const, so the first call after such a change must not
// run on two threads at once.
const std::vector<std::uint32_t>& ChunkTable::positions() const {
  if (positions_stale_) {
    positions_.clear();
    positions_.reserve(live_);
    for (std::uint32_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].alive) positions_.push_back(i);
    positions_stale_ = false;
  }
  return positions_;
}

// Ids that are not stored are dropped, and the rest are sorted into table order.
std::vector<std::uint32_t> ChunkTable::positions_of(const IdSet& ids) const {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const std::string& id : ids)
    if (const auto stored = by_id_.find(id, same_id())) out.push_back(*stored);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> ChunkTable::candidates(const FilterTree* tree, const CompiledFilter* filter,
                                                  const EqIndex* index) const {
  std::optional<std::vector<std::uint32_t>> narrowed = index_candidates(tree, filter, index);
  return narrowed ? std::move(*narrowed) : positions();
}

// nullopt means that the index is of no help, an empty list that no row can match. Clauses the
// index does not answer are left out, so the positions are candidates that the filter still has to
// check.
std::optional<std::vector<std::uint32_t>> ChunkTable::index_candidates(const FilterTree* tree,
                                                                       const CompiledFilter* filter,
                                                                       const EqIndex* index) const {
  // A filter that can raise must see every row: leaving rows out could hide the error one of them
  // causes.
  if (!tree || !index || (filter && filter->can_raise())) return std::nullopt;
  const auto clauses = EqIndex::eq_clauses(*tree);
  // Walk the smallest answered bucket and keep ids found in every other one.
  std::vector<const IdList*> buckets;
  bool answered = false, empty = false;
  for (const FilterClause* clause : clauses) {
    const EqIndex::Lookup found = index->lookup(clause->key, Datum::from_value(clause->value));
    if (!found.answered) continue;
    answered = true;
    // An answered lookup without ids settles the whole conjunction, since no row meets that
    // clause.
    if (!found.ids) empty = true;
    else buckets.push_back(found.ids);
  }
  if (!answered) return std::nullopt;
  if (empty) return std::vector<std::uint32_t>{};
  std::sort(buckets.begin(), buckets.end(), [](const IdList* a, const IdList* b) { return a->size() < b->size(); });
  // Walking ids costs several cache misses each; a scan of the columns costs
  // a few nanoseconds per row. Narrow only when the answer is small.
  if (buckets.front()->size() * kNarrowingShare > live_) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(buckets.front()->size());
  for (const std::string& id : *buckets.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < buckets.size() && everywhere; ++i) everywhere = buckets[i]->count(id) != 0;
    if (!everywhere) continue;
    if (const auto stored = by_id_.find(id, same_id())) out.push_back(*stored);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// The "id" clauses among the AND conjuncts of a tree (nested AND groups and
// groups of one entry count as conjuncts). `whole`: every conjunct is one.
struct IdClauses {
  std::vector<std::vector<std::string>> include;  // each: the row's id is one of these
  std::vector<std::string> exclude;               // the row's id is none of these
  std::vector<std::pair<const FilterClause*, std::string>> texts;  // metadata field == text
  // A collected text clause leaves this true; by_ids takes those into account itself when it sets
  // `exact`.
  bool whole = true;
};

// The texts of a clause value: a text alone (`single`), or a list, tuple or
// set of texts only. nullopt for anything else.
std::optional<std::vector<std::string>> id_texts(const Value& value, bool single) {
  const Datum d = Datum::from_value(value);
  if (single) {
    if (!d.is_text()) return std::nullopt;
    return std::vector<std::string>{d.text()};
  }
  if (d.kind() != Datum::Kind::List && d.kind() != Datum::Kind::Tuple && d.kind() != Datum::Kind::Set)
    return std::nullopt;
  std::vector<std::string> out;
  out.reserve(d.items().size());
  for (const Datum& item : d.items()) {
    if (!item.is_text()) return std::nullopt;
    out.push_back(item.text());
  }
  return out;
}

void collect_id_clauses(const FilterTree& tree, IdClauses& out) {
  // An OR with a single child means the same as that child. Any other group is skipped and noted
  // in `whole`, which widens the result but loses no row.
  const bool conjunction = tree.condition == FilterCondition::And ||
                           (tree.condition == FilterCondition::Or && tree.children.size() == 1);
  if (!conjunction) {
    out.whole = false;
    return;
  }
  for (const FilterNode& child : tree.children) {
    if (!child.is_clause()) {
      collect_id_clauses(child.tree(), out);
      continue;
    }
    const FilterClause& c = child.clause();
    std::optional<std::vector<std::string>> texts;
    // Equality with a text on a metadata path is set aside for the column postings. A value that
    // is not a text falls through, leaves `texts` empty and so clears `whole`.
    if (c.key != "id" && c.op == FilterOperator::Eq) {
      const FieldPath path(c.key);
      if (path.kind() == FieldPath::Kind::Nested || path.kind() == FieldPath::Kind::TopLevel) {
        if (auto text = id_texts(c.value, true)) {
          out.texts.emplace_back(&c, std::move(text->front()));
          continue;
        }
      }
    }
    if (c.key == "id") {
      switch (c.op) {
        case FilterOperator::Eq:
        case FilterOperator::Ne:
          texts = id_texts(c.value, true);
          break;
        case FilterOperator::In:
        case FilterOperator::Nin:
          texts = id_texts(c.value, false);
          break;
        default:
          break;
      }
    }
    if (!texts) {
      out.whole = false;
      continue;
    }
    // Each wanted list stays separate, because the id must be in every one of them: IN [a, b] and
    // IN [b, c] leave b. The exclusions can share one list, because a row must avoid them all.
    if (c.op == FilterOperator::Eq || c.op == FilterOperator::In)
      out.include.push_back(std::move(*texts));
    else
      out.exclude.insert(out.exclude.end(), texts->begin(), texts->end());
  }
}
}  // namespace

// Narrows the table by the id and text conjuncts of a tree. It takes one of three ways: the rows
// of the rarest text, the live rows without the excluded ones, or a walk over the shortest list of
// wanted ids. If none fits, the result comes back with `applies` as it was created.
ChunkTable::IdNarrowing ChunkTable::by_ids(const FilterTree& tree, const CompiledFilter& filter,
                                           bool want_positions) const {
  IdNarrowing out;
  if (filter.can_raise()) return out;
  IdClauses clauses;
  collect_id_clauses(tree, clauses);
  if (clauses.include.empty() && clauses.exclude.empty() && clauses.texts.empty()) return out;
  // Each text clause: its column, and the rows holding the text.
  struct TextLookup {
    const Column* column;
    std::optional<std::uint32_t> code;  // nullopt: no row holds the text
    const std::vector<std::uint32_t>* rows;
  };
  std::vector<TextLookup> lookups;
  for (const auto& [clause, text] : clauses.texts) {
    Column& column = mutable_column(FieldPath(clause->key));
    const std::vector<std::uint32_t>* rows = column.rows_with(text);
    auto code = column.codes.find(text);
    lookups.push_back({&column, code == column.codes.end() ? std::nullopt : std::optional(code->second), rows});
  }
  // Compares codes instead of strings. A text without a code is held by no row, so it fails at
  // once.
  const auto holds_texts = [&](std::uint32_t position) {
    for (const TextLookup& l : lookups) {
      if (!l.code) return false;
      const Column::Cell& cell = l.column->cells[position];
      if (cell.kind != Column::Cell::Kind::Text || cell.code != *l.code) return false;
    }
    return true;
  };
  // A lookup without rows counts as size 0 and wins, which makes the result empty.
  const TextLookup* narrowest = nullptr;
  for (const TextLookup& l : lookups)
    if (!narrowest || (l.rows ? l.rows->size() : 0) < (narrowest->rows ? narrowest->rows->size() : 0))
      narrowest = &l;
  const bool by_text = clauses.include.empty() && narrowest &&
                       (!narrowest->rows || narrowest->rows->size() * kNarrowingShare <= live_);
  if (clauses.include.empty() && clauses.exclude.empty() && !by_text) return out;
  out.applies = true;
  // Claimed only if each conjunct was collected and the text clauses were absent or led the walk.
  // Otherwise the positions may include rows the filter refuses, and it has to run over them.
  out.exact = clauses.whole && (by_text || lookups.empty());
  std::vector<std::uint32_t> excluded;
  for (const std::string& id : clauses.exclude)
    if (const auto stored = by_id_.find(id, same_id())) excluded.push_back(*stored);
  std::sort(excluded.begin(), excluded.end());
  // Duplicates must go because the size is used as a row count below: excluding "a" twice takes
  // away one row.
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  if (by_text) {
    if (narrowest->rows)
      for (std::uint32_t p : *narrowest->rows)
        if (holds_texts(p) && !std::binary_search(excluded.begin(), excluded.end(), p)) out.positions.push_back(p);
    std::sort(out.positions.begin(), out.positions.end());
    return out;
  }
  if (clauses.include.empty()) {
    // Text clauses that name many rows are left to the scan.
    out.excluded_only = true;
    out.excluded = excluded.size();
    // A caller that needs only the number of excluded rows is spared the building of the list.
    if (!want_positions) return out;
    const std::vector<std::uint32_t>& all = positions();
    out.positions.reserve(all.size() - excluded.size());
    std::set_difference(all.begin(), all.end(), excluded.begin(), excluded.end(), std::back_inserter(out.positions));
    return out;
  }
  // Walk the shortest list of wanted ids; keep the stored ones that every
  // other list names and no exclusion removes.
  std::sort(clauses.include.begin(), clauses.include.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // The sets hold views of the strings in clauses.include, which must stay unchanged while they
  // are in use.
  std::vector<std::unordered_set<std::string_view>> others;
  for (std::size_t i = 1; i < clauses.include.size(); ++i)
    others.emplace_back(clauses.include[i].begin(), clauses.include[i].end());
  for (const std::string& id : clauses.include.front()) {
    const auto stored = by_id_.find(id, same_id());
    if (!stored) continue;
    bool everywhere = true;
    for (const auto& other : others) everywhere = everywhere && other.count(id) != 0;
    if (!everywhere || std::binary_search(excluded.begin(), excluded.end(), *stored)) continue;
    if (!holds_texts(*stored)) continue;
    out.positions.push_back(*stored);
  }
  std::sort(out.positions.begin(), out.positions.end());
  // A wanted list may name an id twice, and its row must still appear once.
  out.positions.erase(std::unique(out.positions.begin(), out.positions.end()), out.positions.end());
  return out;
}

// --- listing ------------------------------------------------------------------------

SortSpec::SortSpec(std::string_view field, bool descending, bool nulls_first)
    : path(field), absent_always(false), descending(descending), nulls_first(nulls_first) {
  // Sorting treats a top-level path as absent in every row, so such a field leaves the order to
  // the next one.
  if (path.kind() == FieldPath::Kind::TopLevel) absent_always = true;
  if (path.kind() == FieldPath::Kind::Nested && field == "metadata.") absent_always = true;
}

// Returns indexes into `positions`, not table positions, in ascending order.
std::vector<std::size_t> filter_positions(const ChunkTable& table, const std::vector<std::uint32_t>& positions,
                                          const CompiledFilter& filter) {
  // Bound once, before the work is split, and then shared by all slices.
  const CompiledFilter::Binding binding = filter.bind(table);
  const std::size_t n = positions.size();
  const bool columns = filter.columns_apply(binding);
  // Rows [begin, end) of the list, in order.
  auto scan = [&](std::size_t begin, std::size_t end, std::vector<std::size_t>& out) {
    if (columns) {
      filter.select_columns(positions.data() + begin, end - begin, begin, binding, out);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (!binding.columns_only && i + 8 < end) __builtin_prefetch(&table.at(positions[i + 8]));
      if (filter.matches(table.at(positions[i]).row, &table, positions[i], binding)) out.push_back(i);
    }
  };
  std::vector<std::size_t> out;
  const std::size_t parts = parts_for(n, columns ? kColumnRowsPerPart : kScanRowsPerPart);
  if (parts < 2) {
    scan(0, n, out);
    return out;
  }
  // Equal slices in order, joined in order; a row that raises stops its
  // slice, and the first slice's error is the one reported (the first row's
  // in list order, as one pass over the list reports it).
  std::vector<std::vector<std::size_t>> found(parts);
  // Rounded up, so the last slices may be short or empty: 5 rows in 4 parts give a step of 2 and
  // slices of 2, 2, 1 and 0. The min() calls below keep their bounds inside the list.
  const std::size_t step = (n + parts - 1) / parts;
  run_parts(parts, [&](std::size_t p) { scan(std::min(n, p * step), std::min(n, (p + 1) * step), found[p]); });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.reserve(total);
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Answers a filter from the postings of its rarest text. nullopt means that this way does not
// apply and the rows must be scanned; an empty list is a real answer.
std::optional<std::vector<std::uint32_t>> filter_text_postings(const ChunkTable& table, const CompiledFilter& filter) {
  CompiledFilter::Binding binding = filter.bind(table);
  if (!filter.columns_apply(binding)) return std::nullopt;
  const std::vector<CompiledFilter::TextConjunct> conjuncts = filter.text_conjuncts(binding);
  if (conjuncts.empty()) return std::nullopt;
  // The entry whose text the fewest rows hold.
  const CompiledFilter::TextConjunct* best = nullptr;
  const std::vector<std::uint32_t>* rows = nullptr;
  Column* best_column = nullptr;
  for (const CompiledFilter::TextConjunct& c : conjuncts) {
    Column& column = table.mutable_column(*c.path);
    const std::vector<std::uint32_t>* held = column.rows_with(*c.text);
    if (!held) return std::vector<std::uint32_t>{};  // no row holds the text: none matches
    if (!best || held->size() < rows->size()) best = &c, rows = held, best_column = &column;
  }
  // A text held by a large share of the rows saves too little over a plain scan.
  if (rows->size() * kPostingsShare > table.size()) return std::nullopt;
  // The postings are in no order: a bitmap over the column's cells puts
  // them in table order in one pass.
  const std::size_t cells = best_column->cells.size();
  std::vector<std::uint64_t> bits((cells + 63) / 64, 0);
  // Row 70 sets bit 6 of word 1. Reading the words from the start, lowest bit first, then yields
  // ascending positions without a sort.
  for (std::uint32_t p : *rows) bits[p >> 6] |= std::uint64_t{1} << (p & 63);
  std::vector<std::uint32_t> narrowed;
  narrowed.reserve(rows->size());
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t word = bits[w]; word; word &= word - 1)
      narrowed.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
  binding.answered.assign(binding.columns.size(), 0);
  // Each row on the list holds this text already, so its conjunct is marked as answered and only
  // the others remain to be tested.
  binding.answered[best->slot] = 1;
  std::vector<std::size_t> found;
  filter.select_columns(narrowed.data(), narrowed.size(), 0, binding, found);
  std::vector<std::uint32_t> out(found.size());
  // select_columns reports places in `narrowed`, which are turned back into table positions here.
  for (std::size_t j = 0; j < found.size(); ++j) out[j] = narrowed[found[j]];
  return out;
}

std::vector<std::size_t> filter_rows(std::span<const Row* const> rows, const CompiledFilter& filter,
                                     const ChunkTable* table) {
  std::vector<std::size_t> out;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Rows, their metadata blocks and their keys are separate allocations:
    // ask for each a few rows ahead, so that the misses overlap.
    if (i + 12 < n) __builtin_prefetch(rows[i + 12]);
    if (i + 8 < n) rows[i + 8]->metadata.prefetch_members();
    if (i + 4 < n) rows[i + 4]->metadata.prefetch_items();
    if (filter.matches(*rows[i], table)) out.push_back(i);
  }
  return out;
}

namespace {
const Datum kZero = Datum::integer(0);

// The key is a pointer into the row, or nullptr when the field is absent. A missing score and a
// score equal to zero both become the same integer zero, so they tie.
const Datum* sort_key(const Row& row, const SortSpec& spec) {
  if (spec.absent_always) return nullptr;
  const Datum* d = spec.path.resolve(row);
  if (!d && spec.path.kind() == FieldPath::Kind::Score) return &kZero;
  if (d && spec.path.kind() == FieldPath::Kind::Score && d->is_number() && d->number() == 0) return &kZero;
  return d;
}
}  // namespace

void sort_rows(std::span<const Row* const> rows, std::vector<std::size_t>& selection,
               const std::vector<SortSpec>& order) {
  if (order.empty() || selection.size() < 2) return;
  const std::size_t n = selection.size(), m = order.size();
  // The n * m keys are resolved once, row by row, so that the comparisons do not walk the paths
  // again.
  std::vector<const Datum*> keys(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) keys[i * m + j] = sort_key(*rows[selection[i]], order[j]);
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // Sorts places instead of rows. Because the sort is stable, rows with equal keys keep the order
  // of the incoming selection.
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < m; ++j) {
      const Datum* x = keys[a * m + j];
      const Datum* y = keys[b * m + j];
      if (!x || !y) {
        if (!x && !y) continue;
        // nulls_first alone decides where absent values go; `descending` does not turn them round.
        const bool x_first = order[j].nulls_first ? !x : !y;
        return x_first;
      }
      int c = sort_compare(*x, *y);
      if (c == 0) continue;
      return order[j].descending ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = selection[perm[i]];
  selection = std::move(sorted);
}

void page(std::vector<std::size_t>& selection, std::optional<std::size_t> limit, std::size_t offset) {
  // Without a limit the selection stays whole, and the offset is not applied either.
  if (!limit) return;
  const std::size_t start = std::min(offset, selection.size());
  // The limit is cut to what is left before the addition, so a huge one cannot overflow: 10 rows,
  // offset 8 and limit 5 give rows 8 and 9.
  const std::size_t end = start + std::min(*limit, selection.size() - start);
  selection = std::vector<std::size_t>(selection.begin() + start, selection.begin() + end);
}

void apply_options(std::span<const Row* const> rows, std::vector<std::size_t>& selection, const ListOptions& options) {
  sort_rows(rows, selection, options.order);
  page(selection, options.limit, options.offset);
}

// --- similarity ---------------------------------------------------------------------

namespace {
double norm_of(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}
std::string length_message(std::size_t a, std::size_t b) {
  return "All vectors must have the same length: got " + std::to_string(a) + " and " + std::to_string(b) + ".";
}
// A total order: ties go to the lower index, also between two NaN scores. The ranking therefore
// does not depend on how the rows were sliced.
bool better(const Scored& a, const Scored& b) {
  // NaN ranks below every number.
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}
}  // namespace

namespace {
// One slice of the candidate list, ranked on its own: the best `keep` of
// its rows (all of them without a bound), and what a pass over it in order
// finds wrong first (the slice stops there; the earlier slices' findings
// come first).
struct RankedSlice {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first_vector = kNone;  // the first row holding an embedding
  std::size_t dim = 0;               // its length
  std::size_t problem = kNone;       // the first row unusable, or of another length than `dim`
  const Row* bad = nullptr;          // that row when unusable
  std::size_t problem_dim = 0;       // else its length
  std::vector<Scored> best;
};

// `row_at(i)` is the i-th candidate row (a list of row pointers, or the
// table's stored rows read in place).
template <typename RowAt>
void rank_slice(const RowAt& row_at, const ChunkTable* table, std::span<const float> query, double qn,
                std::size_t begin, std::size_t end, std::optional<std::size_t> keep, DotFn fn, RankedSlice& out) {
  // Without a bound each scored row is kept; with one, `best` is a heap of at most that many.
  const std::size_t bound = keep ? *keep : end - begin;
  if (keep) out.best.reserve(bound + 1);
  for (std::size_t i = begin; i < end; ++i) {
    if (i + 8 < end) __builtin_prefetch(&row_at(i + 8).vector);
    if (i + 2 < end && row_at(i + 2).vector.state == StoredVector::State::Ok) {
      // The embedding two rows on, whole: rows of a filtered list lie apart
      // in the matrix, where the processor does not guess the next one (and
      // along adjacent rows it stops at each page; at 100k x 384 the stored
      // rows in order are ranked about 3-5% sooner asking ahead than not).
      const std::span<const float> ahead = vector_values(row_at(i + 2), table);
      // Steps of 16 floats are 64 bytes, the usual size of a cache line.
      for (std::size_t off = 0; off < ahead.size(); off += 16) __builtin_prefetch(ahead.data() + off);
    }
    const Row& row = row_at(i);
    const StoredVector& v = row.vector;
    // A row without an embedding is no error; it just does not appear in the ranking.
    if (v.state == StoredVector::State::None) continue;
    if (v.state == StoredVector::State::Bad) {
      out.problem = i;
      out.bad = &row;
      return;
    }
    const std::span<const float> values = vector_values(row, table);
    if (out.first_vector == RankedSlice::kNone) {
      out.first_vector = i;
      out.dim = values.size();
    } else if (values.size() != out.dim) {
      out.problem = i;
      out.problem_dim = values.size();
      return;
    }
    // Not raised here, because an earlier slice may hold a problem that comes first in list order.
    // finish() compares the query's length once the rows are known to agree.
    if (values.size() != query.size()) continue;  // an error once every row is checked
    const double rn = v.norm;
    // A zero vector has no direction, so its score is 0 instead of a division by zero. The clamp
    // takes off what rounding puts beyond 1 or -1.
    const double score = qn == 0.0 || rn == 0.0
                             ? 0.0
                             : std::clamp(static_cast<double>(fn(query.data(), values.data(), values.size())) / (qn * rn),
                                          -1.0, 1.0);
    const Scored s{i, score};
    if (!keep) {
      out.best.push_back(s);
    } else if (out.best.size() < bound) {
      out.best.push_back(s);
      // With `better` as the heap's order the worst kept row is at the front. Keeping 2 of 0.9,
      // 0.5 and 0.7, the third beats the 0.5 in front and replaces it.
      std::push_heap(out.best.begin(), out.best.end(), better);
    } else if (bound > 0 && better(s, out.best.front())) {
      // A heap of the best `bound` with the worst on top.
      std::pop_heap(out.best.begin(), out.best.end(), better);
      out.best.back() = s;
      std::push_heap(out.best.begin(), out.best.end(), better);
    }
  }
}

// Ranks candidates [0, n) (row_at as for rank_slice) in slices, each its
// own best k, run as parts by whoever takes them, then joins them.
// Embedding lengths must agree with each other, in list order, and then
// with the query's: the first problem in list order is the one raised.
template <typename RowAt>
class SliceRanking {
 public:
  SliceRanking(RowAt row_at, std::size_t n, const ChunkTable* table, std::span<const float> query,
               std::optional<std::size_t> k)
      : row_at_(row_at), n_(n), table_(table), query_(query), k_(k), qn_(norm_of(query)), fn_(dot_kernel()) {
    const std::size_t work = n * std::max<std::size_t>(query.size(), 1);
    const std::size_t parts =
        std::clamp<std::size_t>(work / kProductsPerPart, 1, kRankingPartsPerThread * parallel_width());
    // No more slices than rows, but at least one, so the step below is defined for an empty list
    // too.
    slices_.resize(std::min(parts, std::max<std::size_t>(n, 1)));
    step_ = (n + slices_.size() - 1) / slices_.size();
  }
  std::size_t parts() const { return slices_.size(); }
  // Writes only to its own slice, so different parts may run at the same time. Each part is to be
  // run once, since its findings add to that slice.
  void run(std::size_t p) {
    rank_slice(row_at_, table_, query_, qn_, std::min(n_, p * step_), std::min(n_, (p + 1) * step_), k_, fn_,
               slices_[p]);
  }
  // Joins the slices and must wait until each part has run. Errors are looked for first, in list
  // order, so the outcome is the one a single pass would give.
  std::vector<Scored> finish() {
    std::size_t dim = 0;
    bool any = false;
    for (const RankedSlice& s : slices_)
      if (s.first_vector != RankedSlice::kNone) {
        dim = s.dim;
        any = true;
        break;
      }
    for (const RankedSlice& s : slices_) {
      // This slice's first row of another length than the list's first.
      const std::size_t other =
          s.first_vector != RankedSlice::kNone && s.dim != dim ? s.first_vector : RankedSlice::kNone;
      // The slice agrees within itself but not with the list. If its rows 3 and 4 are one of the
      // wrong length and one unusable, the length error at row 3 is raised, as it comes first.
      if (other != RankedSlice::kNone && (s.problem == RankedSlice::kNone || other < s.problem))
        throw VectorError(false, length_message(dim, s.dim));
      if (s.problem == RankedSlice::kNone) continue;
      if (s.bad) throw VectorError(s.bad->vector.type_error, s.bad->vector.error);
      throw VectorError(false, length_message(dim, s.problem_dim));
    }
    // With no embedding among the rows the query's length is not checked, and the result is empty.
    if (!any) return {};
    if (query_.size() != dim) throw VectorError(false, length_message(query_.size(), dim));

    std::vector<Scored> out;
    std::size_t total = 0;
    for (const RankedSlice& s : slices_) total += s.best.size();
    out.reserve(total);
    for (RankedSlice& s : slices_) out.insert(out.end(), s.best.begin(), s.best.end());
    // Each slice kept its own best k, and a row among the best k overall is also among the best k
    // of its slice, so the joined lists are enough.
    const std::size_t keep = k_ ? std::min(*k_, out.size()) : out.size();
    if (keep < out.size()) {
      std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), better);
      out.resize(keep);
    } else {
      std::sort(out.begin(), out.end(), better);
    }
    return out;
  }

 private:
  RowAt row_at_;
  std::size_t n_;
  const ChunkTable* table_;
  std::span<const float> query_;
  std::optional<std::size_t> k_;
  double qn_;
  DotFn fn_;
  std::vector<RankedSlice> slices_;
  std::size_t step_ = 0;
};

template <typename RowAt>
std::vector<Scored> rank(const RowAt& row_at, std::size_t n, const ChunkTable* table, std::span<const float> query,
                         std::optional<std::size_t> k) {
  SliceRanking<RowAt> ranking(row_at, n, table, query, k);
  run_parts(ranking.parts(), [&](std::size_t p) { ranking.run(p); });
  return ranking.finish();
}

// The stored rows of a table in order, read in place.
struct StoredRowAt {
  const ChunkTable* table;
  const std::uint32_t* at;
  const Row& operator()(std::size_t i) const { return table->at(at[i]).row; }
};
}  // namespace

// The index in each result counts within `rows`.
std::vector<Scored> similarity(std::span<const Row* const> rows, const ChunkTable* table,
                               std::span<const float> query, std::optional<std::size_t> k) {
  const auto row_at = [rows](std::size_t i) -> const Row& { return *rows[i]; };
  return rank(row_at, rows.size(), table, query, k);
}

// The index in each result counts within table.positions(), so it equals a table position only
// while there are no holes before it.
std::vector<Scored> similarity(const ChunkTable& table, std::span<const float> query, std::optional<std::size_t> k) {
  const std::vector<std::uint32_t>& positions = table.positions();
  return rank(StoredRowAt{&table, positions.data()}, positions.size(), &table, query, k);
}

// Keeps a ranking whose parts are run by the caller. It points at the table's rows and its list of
// positions, so the table must stay unchanged until finish() has returned.
struct TableRanking::Impl {
  Impl(const ChunkTable& table, std::vector<float> q, std::optional<std::size_t> k)
      : query(std::move(q)),
        ranking(StoredRowAt{&table, table.positions().data()}, table.positions().size(), &table, query, k) {}
  // Declared before `ranking`, which holds a span of it: members are built in this order, so the
  // other way round the span would be taken from a vector not yet built.
  std::vector<float> query;
  SliceRanking<StoredRowAt> ranking;
};

TableRanking::TableRanking(const ChunkTable& table, std::vector<float> query, std::optional<std::size_t> k)
    : impl_(std::make_unique<Impl>(table, std::move(query), k)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
TableRanking::~TableRanking() = default;
std::size_t TableRanking::parts() const { return impl_->ranking.parts(); }
void TableRanking::run(std::size_t part) { impl_->ranking.run(part); }
std::vector<Scored> TableRanking::finish() { return impl_->ranking.finish(); }

// --- fuzzy --------------------------------------------------------------------------

namespace {
// Joins the bytes with OR and looks at the top bit once at the end, so the loop has no branch: one
// byte of 0x80 or more is enough to fail the test.
bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (const char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}
}  // namespace

// Ranks the selected rows by the edit distance between the query, taken as given, and their whole
// content. Returns row indexes, nearest first, with ties in the order of the selection; rows
// farther than max_distance are left out.
std::vector<std::size_t> fuzzy_rank(std::span<const Row* const> rows, const std::vector<std::size_t>& selection,
                                    std::u32string_view query, long long max_distance) {
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // (distance, index)
  if (max_distance < 0 || selection.empty()) return {};
  const fuzzy::LevenshteinPattern pattern(query);
  const auto bound = static_cast<std::size_t>(max_distance);
  // The rows within the bound of one slice of the selection, in its order.
  const auto scan = [&](std::size_t begin, std::size_t end, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    std::u32string text;  // one buffer for every content
    for (std::size_t s = begin; s < end; ++s) {
      const std::size_t index = selection[s];
      const Row& row = *rows[index];
      if (!row.content.is_text()) continue;
      const std::size_t len = row.content_length;
      // The distance is never below the difference of the lengths: with 5 code points against 9
      // and a bound of 3, the 4 already rules the row out without reading its text.
      const std::size_t diff = len > query.size() ? len - query.size() : query.size() - len;
      if (diff > bound) continue;
      const std::string& bytes = row.content.text();
      std::size_t d;
      // The cheap comparison of lengths comes first and spares most non-ASCII contents the pass
      // over their bytes.
      if (len == bytes.size() && is_ascii(bytes)) {
        d = pattern.distance_ascii(bytes, bound);  // each byte its code point: no decoding
      } else {
        text.clear();
        append_code_points(bytes, text);
        d = pattern.distance(text, bound);
      }
      if (d <= bound) out.emplace_back(d, index);
    }
  };
  // A large selection is split across threads; the slices' hits, joined in
  // slice order, are those of one pass in selection order.
  const std::size_t n = selection.size();
  const std::size_t parts = parts_for(n, kFuzzyRowsPerThread);
  if (parts < 2) {
    scan(0, n, kept);
  } else {
    const std::size_t step = (n + parts - 1) / parts;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> found(parts);
    run_parts(parts, [&](std::size_t p) { scan(std::min(n, p * step), std::min(n, (p + 1) * step), found[p]); });
    for (auto& part : found) kept.insert(kept.end(), part.begin(), part.end());
  }
  // Ordered by distance alone; the stable sort keeps equal distances in selection order, which the
  // joining by slices has preserved.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> out;
  out.reserve(kept.size());
  for (const auto& p : kept) out.push_back(p.second);
  return out;
}

}  // namespace vorn::core::in_memory
