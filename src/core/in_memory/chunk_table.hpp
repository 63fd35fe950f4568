// The in-memory engine's chunk table: native rows in insertion order (the
// order of every scan and every tie-break), an id lookup, and the chunks'
// embeddings as float32 rows of one matrix (kept in blocks, so growing it
// never copies it). Each row carries an opaque payload pointer that the
// owner of the table manages (the host object the row mirrors).
//
// Beside it, the query steps over any list of rows: filtering, the
// multi-key stable ordering, paging, cosine top-k and edit-distance ranking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/in_memory/eq_index.hpp"
#include "core/in_memory/filter_eval.hpp"
#include "core/in_memory/id_map.hpp"
#include "core/in_memory/row.hpp"
#include "core/in_memory/tuning.hpp"

namespace vorn::core::in_memory {

// One field path's values for every row of a table, as compact cells read
// in order by scans (the rows themselves are scattered in memory).
struct Column {
  struct Cell {
    const Datum* value = nullptr;  // nullptr: absent
    union {
      double number = 0;     // kind Number: the exact value as a double
      std::uint32_t slot;    // kind Text, with postings: this row's place in its code's postings
    };
    std::uint32_t code = 0;        // kind Text: the text's code in `codes`
    enum class Kind : std::uint8_t { Absent, Number, Text, Other } kind = Kind::Absent;
  };
  std::vector<Cell> cells;  // by table position
  std::unordered_map<std::string, std::uint32_t> codes;
  // Once asked for: the positions of the rows holding each text code (in no
  // particular order), kept in step by set(); each cell knows its place in
  // its list, so that a row leaves its list in constant time.
  std::optional<std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>> postings;
  // The cells again as typed arrays, for scans a block at a time: each
  // cell's kind, a number cell's value and a text cell's code (0 in the
  // others). Kept in step by set(); positions past their end are absent.
  std::vector<std::uint8_t> kinds;
  std::vector<double> numbers;
  std::vector<std::uint32_t> text_codes;
  void set(std::size_t position, const Datum* value);
  // The positions holding `text` (nullptr: none), building the postings first.
  const std::vector<std::uint32_t>* rows_with(const std::string& text);

 private:
  void set_cell(std::size_t position, const Datum* value);
};

class ChunkTable {
 public:
  struct Entry {
    Row row;
    void* payload = nullptr;
    bool alive = false;
  };
  // A row of a full replacement: `row` empty keeps the stored entry of `id`.
  struct Incoming {
    std::string id;
    void* payload = nullptr;
    std::optional<Row> row;
  };

  ChunkTable();
  std::size_t size() const { return live_; }
  // Changes with every write that changes a stored row, its payload, its
  // columns or the positions (put, put_at, erase, clear, replace_all,
  // set_metadata_members): what a scan found stays the answer while it is
  // the same. Values are unique across all tables of the process, so a
  // table made anew never repeats an older one's; never 0.
  std::uint64_t changes() const { return changes_; }
  // Stores `row` under its id: a new id goes last, a stored id keeps its
  // place. Returns the payload it replaces, or nullptr.
  void* put(Row&& row, void* payload);
  // As put(), with the row's position besides: a new id is looked up once
  // (the rows of a large create).
  std::pair<void*, std::uint32_t> put_placed(Row&& row, void* payload);
  // Stores `row` as put() stores a new id and returns its position; when the
  // id is stored already, nullopt, with nothing changed and the row left as
  // it is. One id lookup either way (the rows of a large create).
  std::optional<std::uint32_t> put_new(Row&& row, void* payload);
  // Brings what put_new() of a row with this id reads first into the cache.
  void prefetch_id(std::string_view id) const { by_id_.prefetch(id); }
  // Takes back the row put_new() stored at `position`, with no write in
  // between: the table is again as it was before that put.
  void take_back_new(std::uint32_t position);
  // Replaces the row stored at `position` (a position_of() of the row's
  // id, with no write in between); returns the payload it replaces.
  void* put_at(std::uint32_t position, Row&& row, void* payload);
  // Removes `id`; returns its payload, or nullptr when it is not stored.
  void* erase(const std::string& id);
  // Removes every row; returns their payloads.
  std::vector<void*> clear();
  // The payloads of the stored rows, which stay stored (for an owner about
  // to drop the table whole: its rows are then freed without them).
  std::vector<void*> payloads() const;
  // Replaces the whole content, in the given order; returns the payloads
  // of the rows no longer held.
  std::vector<void*> replace_all(std::vector<Incoming> rows);

  const Entry* find(const std::string& id) const;
  // Sets top-level members of the stored row `id`'s metadata in place (each
  // pair: key, value) and brings in step the columns that read through
  // those keys (every column of the row when a member is new). False, with
  // nothing changed, when `id` is not stored, its metadata is no mapping,
  // or a key is the embedding's ("vector"): such a change needs the row
  // made again. The caller brings its own indexes in step.
  bool set_metadata_members(const std::string& id, std::span<std::pair<std::string_view, Datum>> members);
  // As set_metadata_members, on the row at `position` (a stored row).
  bool set_metadata_members_at(std::uint32_t position, std::span<std::pair<std::string_view, Datum>> members);
  std::optional<std::uint32_t> position_of(std::string_view id) const;
  // What the owner noted about the payload at `position` when the row was
  // made from it (set_stamp; zeros: nothing). Cleared when the row or its
  // payload is replaced or removed, and whenever positions move.
  void set_stamp(std::uint32_t position, std::uint64_t a, std::uint64_t b);
  std::pair<std::uint64_t, std::uint64_t> stamp(std::uint32_t position) const {
    if (position >= stamps_.size()) return {0, 0};
    return {stamps_[position][0], stamps_[position][1]};
  }
  // Makes the row at `position` that of an updated record, in place: its
  // top-level metadata members set as set_metadata_members sets them, its
  // content replaced when `content` is given (with its length in code
  // points), its score cleared, and `payload` stored; the columns reading
  // those members brought in step and the stamp cleared. Returns the payload
  // it replaces, or nullptr with nothing changed when the row's metadata is
  // no mapping or a key is the embedding's. The caller brings its indexes in
  // step.
  void* update_at(std::uint32_t position, std::span<std::pair<std::string_view, Datum>> members,
                  const Datum* content, std::uint32_t content_length, void* payload);
  const Entry& at(std::uint32_t position) const { return entries_[position]; }
  // Positions of the stored rows, in order (kept between writes).
  const std::vector<std::uint32_t>& positions() const;
  // Positions of the rows whose ids are in `ids` (unknown ids skipped), in order.
  std::vector<std::uint32_t> positions_of(const IdSet& ids) const;
  // Candidates of a listing: narrowed through `index` by the filter's
  // equality clauses when it can answer (never when a clause can raise).
  std::vector<std::uint32_t> candidates(const FilterTree* tree, const CompiledFilter* filter,
                                        const EqIndex* index) const;
  // As candidates(), or nullopt when the index narrows nothing (every
  // stored row is a candidate: read positions() in place, no copy made).
  std::optional<std::vector<std::uint32_t>> index_candidates(const FilterTree* tree, const CompiledFilter* filter,
                                                             const EqIndex* index) const;

  // What the filter's lookup clauses say about the rows that can match,
  // answered through hashes instead of a scan: clauses on "id" (eq / in_
  // with texts, ne / nin with texts) through the id lookup, and eq with a
  // text on a metadata field through that field's postings (when they name
  // few rows); alone or as AND conjuncts. `applies` false: no such clause
  // (or a clause can raise, so every row must be evaluated). `exact`: those
  // clauses are the whole filter, so the candidates are the answer and need
  // no evaluation; otherwise they are a superset of it. With
  // `excluded_only`, `positions` are the positions of every stored row but
  // `excluded` (counts read `size() - excluded`).
  struct IdNarrowing {
    bool applies = false;
    bool exact = false;
    bool excluded_only = false;
    std::size_t excluded = 0;
    std::vector<std::uint32_t> positions;
  };
  IdNarrowing by_ids(const FilterTree& tree, const CompiledFilter& filter, bool want_positions = true) const;

  // The cached column of a metadata field path (built on first use, kept in
  // step by writes, dropped when positions move). Its cells point into the
  // rows' metadata blocks, which stay put when rows move. Callers serialise
  // use of a table.
  const Column& column(const FieldPath& path) const;
  Column& mutable_column(const FieldPath& path) const;

  // Makes room in the matrix for the embeddings of `rows` about to be
  // stored, so that storing them allocates no block (a failure to allocate
  // then happens before anything is written).
  void reserve(std::span<const Row* const> rows);
  // Gives back the matrix row that a row converted for a write but not
  // stored holds in a slab this table took over (see VectorSlab).
  void discard(Row& row);
  // Makes room for `rows` new rows (entries and id lookup), so that a write
  // that adds them moves no stored row and rehashes no id while it stores.
  // Writes that only replace stored rows need none.
  void reserve_rows(std::size_t rows);

  // The stored embedding of a row of this table (or of a row not in it).
  std::span<const float> vector_of(const Row& row) const;
  std::uint32_t matrix_dim() const { return dim_; }

  // How many rows of `dim` values a block of the matrix holds (the rows of
  // a slab that a table can take over whole, see VectorSlab).
  static std::size_t block_rows(std::uint32_t dim);

 private:
  // A block of the matrix holds at most kMaxBlockRows rows and, when rows
  // are long, at most kMaxBlockBytes (at least one row): a single long
  // embedding costs about its own size, never thousands of rows of it.
  void set_dim(std::uint32_t dim);
  void add_block();
  void place_vector(Row& row);
  // Whether `slab` is a full block of this matrix's shape; takes it over
  // (see VectorSlab) when there is room made for it, else false (its rows
  // are then copied).
  bool whole_block(const VectorSlab& slab) const;
  bool take_over(VectorSlab& slab);
  void release_vector(Row& row);
  float* matrix_row(std::int32_t r) const;
  void compact();
  void changed();

  std::uint64_t changes_;
  std::vector<Entry> entries_;
  // Stored ids to positions. The map keeps hashes only: a position's id is
  // that of the row there (put_at keeps the stored id), read through
  // same_id() on a matching hash.
  IdMap by_id_;
  auto same_id() const {
    return [this](std::uint32_t position, std::string_view id) { return entries_[position].row.id.text() == id; };
  }
  // Stores `row` at the table's end, `position`, which by_id_ has just
  // recorded for its id.
  void append_claimed(std::uint32_t position, Row&& row, void* payload);
  // Stamps by position, made on the first set_stamp (a table no update
  // has noted anything on holds none); positions past its end hold zeros.
  std::vector<std::array<std::uint64_t, 2>> stamps_;
  void clear_stamp(std::uint32_t position) {
    if (position < stamps_.size()) stamps_[position] = {0, 0};
  }
  std::size_t live_ = 0;
  std::uint32_t dim_ = 0;
  bool has_dim_ = false;
  unsigned block_shift_ = 0;  // a block holds 1 << block_shift_ rows
  std::vector<std::unique_ptr<float[]>> blocks_;
  std::int32_t matrix_rows_ = 0;
  std::vector<std::int32_t> free_rows_;
  struct PathColumn {
    FieldPath path;
    Column column;
  };
  mutable std::unordered_map<std::string, std::unique_ptr<PathColumn>> columns_;
  mutable std::vector<std::uint32_t> positions_;
  mutable bool positions_stale_ = true;
  void update_columns(std::uint32_t position);
  // Sets metadata members of the row at `position` (a mapping, no key the
  // embedding's) and brings in step the columns that read them.
  void set_members_at(std::uint32_t position, std::span<std::pair<std::string_view, Datum>> members);
};

// A row's embedding, whether or not it sits in a table's matrix.
std::span<const float> vector_values(const Row& row, const ChunkTable* table);

// --- query steps over a list of rows ---------------------------------------------

struct SortSpec {
  explicit SortSpec(std::string_view field, bool descending = false, bool nulls_first = false);
  FieldPath path;
  bool absent_always;  // "metadata." alone, or a path outside the sortable ones
  bool descending;
  bool nulls_first;
};

struct ListOptions {
  std::vector<SortSpec> order;
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
};

// Indices (into `positions`) of the table rows that satisfy `filter`, read
// through the table's columns where the clauses allow it.
std::vector<std::size_t> filter_positions(const ChunkTable& table, const std::vector<std::uint32_t>& positions,
                                          const CompiledFilter& filter);
// The stored rows that satisfy `filter`, as table positions in order, when
// the filter reads columns only and an entry of its top AND group asks a
// field to equal a text that at most a quarter of the rows hold: only those
// rows (the text's postings, put in order through a bitmap) are scanned,
// for the other entries. nullopt otherwise (the caller scans every row).
// The same rows as filter_positions() over positions().
std::optional<std::vector<std::uint32_t>> filter_text_postings(const ChunkTable& table, const CompiledFilter& filter);
// Indices (into `rows`) of the rows that satisfy `filter`, in order.
std::vector<std::size_t> filter_rows(std::span<const Row* const> rows, const CompiledFilter& filter,
                                     const ChunkTable* table);
// Stable ordering of `selection` by the specs (first spec first). Absent
// values go last, or first with nulls_first, in either direction; values
// of different kinds order by kind (numbers, texts, bytes, lists, tuples,
// the rest) instead of failing. A missing score counts as 0.
void sort_rows(std::span<const Row* const> rows, std::vector<std::size_t>& selection,
               const std::vector<SortSpec>& order);
void page(std::vector<std::size_t>& selection, std::optional<std::size_t> limit, std::size_t offset);
void apply_options(std::span<const Row* const> rows, std::vector<std::size_t>& selection, const ListOptions& options);

class VectorError : public std::runtime_error {
 public:
  VectorError(bool type_error, const std::string& message) : std::runtime_error(message), type_error(type_error) {}
  bool type_error;
};

struct Scored {
  std::size_t index;  // into the candidate list
  double score;
};
// Cosine similarity of `query` with the embeddings of `rows` (rows without
// one are skipped), best first, ties in list order; the best `k` when
// given (bounded selection). A zero vector scores 0. VectorError when an
// embedding is unusable or lengths differ (checked in list order, as the
// host's cosine routine checks them).
std::vector<Scored> similarity(std::span<const Row* const> rows, const ChunkTable* table,
                               std::span<const float> query, std::optional<std::size_t> k);
// As similarity() over every stored row of `table` in order (the rows of
// positions(); each index is into positions()), read in place: no list of
// the rows is made.
std::vector<Scored> similarity(const ChunkTable& table, std::span<const float> query, std::optional<std::size_t> k);
// The same ranking in parts, for threads that do not wait for it: made with
// the table's rows as they stand (which must not change until finish()),
// each part run once (any thread, any order), then finish() gives what
// similarity() gives (or throws what it throws).
class TableRanking {
 public:
  TableRanking(const ChunkTable& table, std::vector<float> query, std::optional<std::size_t> k);
  ~TableRanking();
  TableRanking(const TableRanking&) = delete;
  TableRanking& operator=(const TableRanking&) = delete;
  std::size_t parts() const;
  void run(std::size_t part);
  std::vector<Scored> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rows of `selection` whose content lies within `max_distance` edits of
// `query` (whole texts, as given), nearest first, ties in selection order.
std::vector<std::size_t> fuzzy_rank(std::span<const Row* const> rows, const std::vector<std::size_t>& selection,
                                    std::u32string_view query, long long max_distance);

}  // namespace vorn::core::in_memory
