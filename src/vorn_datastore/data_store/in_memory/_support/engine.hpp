// The in-memory back end's native state behind its Python objects.
//
// A chunk dictionary (the caller-visible `store` dict) is mirrored by one
// Engine: a ChunkTable of native rows holding a strong reference to each
// stored Chunk. Every write of the back end changes the dict and the table
// (and the index) together, under the engine's lock; a dict changed from
// outside (its version tag moved) is re-read before the next operation. A
// chunk changed in place is re-read when it is stored again or when the
// store's `rebuild_indexes` runs.
//
// Locks: an operation holds the engine's lock while it reads or writes the
// table and the dict, and the index's lock inside it (always in that
// order). No Python code runs under either lock: chunks are converted
// before, and references dropped after.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/in_memory/chunk_table.hpp"
#include "vorn_datastore/data_store/in_memory/in_place.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/wake.hpp"

namespace vorn::datastore::in_memory {

namespace py = pybind11;
namespace mem = vorn::core::in_memory;

// --- conversion ----------------------------------------------------------------------

// A Python value as a stored value (depth counted against the recursion
// limit, so cyclic values raise RecursionError).
mem::Datum to_datum(py::handle obj);
// A Chunk's id, content, score, metadata and embedding ("vector" list of
// numbers in the metadata).
mem::Row to_row(py::handle chunk);
// The same with the chunk's id already read (an exact str, see chunk_id).
mem::Row to_row(py::handle chunk, py::handle id);
// The chunk's id as an exact str (TypeError when it is not text).
py::str chunk_id(py::handle chunk);
std::string utf8(py::handle text);
// A field of a chunk of exactly the chunk class, read from its attribute
// dict when that gives what the standard look-up gives (borrowed); nullptr
// when it must be read the standard way.
PyObject* chunk_field_in_place(PyObject* chunk, PyObject* name);

// A query vector: any sequence of numbers (TypeError otherwise).
std::vector<double> query_vector_values(py::handle vector);

// Filters and options of a call, converted once.
struct Query {
  std::optional<core::FilterTree> tree;
  std::optional<mem::CompiledFilter> filter;
  std::optional<mem::ListOptions> options;
};
// `filters`: None, a QueryFilter or a FilterClause; `options`: None or QueryOptions.
Query make_query(py::handle filters, py::handle options);
mem::ListOptions to_list_options(py::handle options);
// Runs `fn`, turning the core's errors into the host's (TypeError, ValueError).
template <typename F>
auto translating(F&& fn) -> decltype(fn());

// --- index --------------------------------------------------------------------------

struct IndexState {
  std::mutex mu;
  mem::EqIndex eq;
  explicit IndexState(std::vector<std::string> fields) : eq(std::move(fields)) {}
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;
  // A large index is freed on the freeing thread.
  ~IndexState();
};
// The native state of an InMemoryIndex (None gives nullptr; TypeError for
// any other object).
std::shared_ptr<IndexState> index_state(py::handle index);

// --- engine -------------------------------------------------------------------------

class Engine;
struct UpdatePayload;
struct UpdatedRecord;

// The vectors a create writes under its chunks' metadata "vector":
// vectors[i] for chunk i, and the ordinary writes of chunks [from, end)
// (which may run Python code).
struct VectorWrites {
  std::span<PyObject* const> vectors;
  std::function<void(std::size_t from)> write_from;
};
// A chunk converted ahead of its write.
struct Prepared {
  py::object chunk;
  py::str id;
  mem::Row row;
};
// What one chunk of a write in slices changed: the chunk it stored under
// `id`, and what was stored there before (None: nothing).
struct WrittenChange {
  std::string id;
  py::object ours;
  py::object before;
};
// Chunks converted in slices ahead of one write (held by a Python object,
// `prepared_batch()`, across the awaits between slices), and, once their
// write has begun, the engine written to, how many are written and what
// each write changed (so that the write can be undone).
struct PreparedBatch {
  std::vector<Prepared> items;
  std::shared_ptr<Engine> engine;
  std::size_t written = 0;
  std::vector<WrittenChange> changes;
  std::shared_ptr<mem::VectorSlab> slab;  // the slab the next slice's vectors go on filling
  void add(py::handle chunks);
};
py::object prepared_batch();
// A dictionary's version: every change of any dict gives it a new one, never
// given to another dict (0 when the interpreter keeps none).
std::uint64_t dict_version(PyObject* dict);
PreparedBatch& prepared_of(py::handle holder);

// An engine's lock. Unlike std::mutex it may be released by another thread
// than the one that took it: a ranking started on the scan pool without a
// waiting caller (Engine::start_similar) holds it until its last part ends.
// Taking and releasing it uncontended makes no system call (a release wakes
// through the kernel only when a thread waits), so a lookup on the caller's
// thread stays on it.
class EngineMutex {
 public:
  void lock() noexcept {
    int seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
    if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }
  bool try_lock() noexcept {
    int seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kWaited = 2;  // kWaited: held, and a thread may be waiting
  std::atomic<int> state_{kFree};
};

// Holds the lock of an engine or of an index (the GIL is released while
// waiting for it).
class Lock {
 public:
  explicit Lock(EngineMutex& mu);
  explicit Lock(std::mutex& mu);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  EngineMutex* engine_ = nullptr;
  std::mutex* index_ = nullptr;
};

// The blocks of an update's checks, taken by the scan pool's threads and
// by the update itself once its records are made (see UpdateChecks).
struct CheckBlocks;

// A ranking of every stored row running on the scan pool (see
// Engine::start_similar).
struct RankingJob;

// The in-step checks of an update's rows (see Engine::replace_updated),
// started on the scan pool while the update makes its records: its threads
// read the listed chunks, their vector lists and the table, and call
// nothing; the update takes the blocks they have not reached when it
// joins. The engine's lock is held from the start to the write, and the
// results stand only while no Python code has run since (the caller ends
// them, join and lock released, before running any).
struct UpdateChecks {
  std::unique_lock<EngineMutex> lock;
  std::uint64_t dict_version = 0;
  std::uint64_t table_changes = 0;
  std::vector<PyObject*> sources;      // the listed chunks (borrowed: the list holds them)
  std::vector<std::int64_t> positions;  // kNotStored, kUnknown, or the row's position
  std::vector<PyObject*> vectors;       // the chunk's "vector" list that was read, or nullptr
  std::vector<char> same;               // whether it reads exactly its row's values
  std::shared_ptr<CheckBlocks> blocks;  // shared with the pool's threads
  static constexpr std::int64_t kNotStored = -1;
  static constexpr std::int64_t kUnknown = -2;

  UpdateChecks() = default;
  UpdateChecks(const UpdateChecks&) = delete;
  UpdateChecks& operator=(const UpdateChecks&) = delete;
  ~UpdateChecks() { end(); }
  // Makes the checks no thread has taken, then waits for the others.
  void join();
  // Joins and lets the lock go: the results are not used.
  void end() {
    join();
    if (lock.owns_lock()) lock.unlock();
  }
};

class Engine {
 public:
  // The engine of a chunk dict (one per dict while any holder keeps it).
  static std::shared_ptr<Engine> of(py::handle store);
  ~Engine();

  py::handle store() const { return store_; }
  std::size_t size();

  // Rows of a listing (stored chunk objects, new references), filtered,
  // narrowed through `index` and ordered and paged by the query's options.
  py::list list(const Query& query, IndexState* index);
  std::vector<std::string> list_ids(const Query& query, IndexState* index);
  std::size_t count(const Query& query, IndexState* index);
  // About how many rows the query's scan reads: the rows its lookups name
  // when its clauses on ids or metadata texts answer, else every row (an
  // estimate for placing the work: the table is not brought in step first).
  // With `counting`, a count the lookups answer alone reads no row.
  std::size_t rows_to_read(const Query& query, bool counting = false);
  // Whether the query's filter reads columns only (every clause answered
  // from a column, none can raise): its scan touches no row.
  bool scans_columns(const Query& query);
  // As list(), or nullopt without making the list when more than
  // `max_found` rows match, or more than `max_ordered` when the query orders
  // them (then ordered and paged only when they do not).
  // With `found` given, the rows matching are then kept there, for a
  // listing made later by list_found().
  struct Found {
    std::uint64_t changes = 0;  // the table's changes() when they were found
    std::vector<std::uint32_t> positions;
    std::vector<std::size_t> selection;  // not yet ordered or paged
  };
  std::optional<py::list> list_at_most(const Query& query, IndexState* index, std::size_t max_found,
                                       std::size_t max_ordered, Found* found = nullptr);
  // As list(), from the rows a list_at_most() of the same query found when
  // no write changed the table since (else it scans again: a write in
  // between is seen). Takes the rows out of `found`.
  py::list list_found(const Query& query, IndexState* index, Found& found);
  // Fuzzy retrieval over the listing.
  py::list fuzzy(const Query& query, IndexState* index, py::handle text, long long max_distance);
  // Scored copies (model_copy with the score) of the best chunks.
  // Ranked on the float32 rows; the scores of the chunks returned are then
  // computed again in double precision from their own vector lists (as the
  // host's cosine routine computes them), and near ties re-ordered by them.
  py::list similar(const Query& query, IndexState* index, std::vector<double> vector, std::optional<std::size_t> k,
                   std::size_t offset);
  // The ranking of similar() for a query without a filter, started on the
  // scan pool's threads, which no thread waits for: it holds the engine's
  // lock until its last part ends, then signals `wake` (the loop's side must
  // keep the engine alive until then). nullptr, with nothing started, when it
  // cannot start at once: the lock or the pool taken, the table not known to
  // be in step with the dict, a filter. Called with the GIL held.
  std::shared_ptr<RankingJob> start_similar(const Query& query, std::vector<double> vector,
                                            std::optional<std::size_t> k, std::size_t offset,
                                            std::shared_ptr<pyrt::Wake> wake);
  // Once the job has signalled (GIL held): what similar() would have given
  // (or its error), or nullopt when the lock is taken, a write changed the
  // table since the ranking ended or another engine ranked (the caller then
  // asks similar()).
  std::optional<py::list> finish_similar(RankingJob& job);

  // Stores chunks (a later duplicate id wins; first place kept), then indexes them.
  void put(py::handle chunks, IndexState* index);
  // The same, each chunk's vector first written under its metadata
  // "vector" (all of them before any chunk is read, as far as any Python
  // code could tell: a large write of plain chunks writes each one as it
  // reads it).
  void put_writing_vectors(py::handle chunks, const VectorWrites& writes, IndexState* index);
  // The create of an exact list of (chunk, vector) pairs, each vector
  // written under its chunk's metadata "vector", when every pair is plain
  // (see writes.cpp): the pairs are then read once, on the pool. False, with
  // nothing changed, for any other list: the caller then checks the pairs,
  // writes the vectors and stores the chunks the ordinary way.
  bool put_plain_pairs(py::handle pairs, IndexState* index);
  // The same for chunks converted ahead (the batch is consumed).
  void put_prepared(std::vector<Prepared>& batch, IndexState* index);
  // Stores the next `count` chunks of `batch` (from batch.written on) as
  // put_prepared stores them, keeping in batch.changes what each replaced.
  void put_prepared_slice(PreparedBatch& batch, std::size_t count, IndexState* index);
  // Puts back what the slices of `batch` wrote, the latest first: each id as
  // it was before, unless another write stored something else under it
  // since (that write is left as it is).
  void undo_prepared(PreparedBatch& batch, IndexState* index);
  // Replaces stored chunks by the records an update made (see
  // UpdatedRecord); ids no longer stored are skipped. A record made directly
  // from the chunk stored under its id, whose row is still in step with that
  // chunk, is written by changing that row in place (the payload's members
  // set, the content replaced, the score cleared); any other is converted in
  // full. Returns how many were written.
  // `checks`, when given, are those start_update_checks() started on the
  // listed chunks the records were made from, in order; they are used when
  // nothing changed since (the lock still held), and ended in any case.
  std::size_t replace_updated(std::vector<UpdatedRecord>& items, const UpdatePayload& payload,
                              IndexState* index, UpdateChecks* checks = nullptr);
  // Starts the in-step checks of the chunks of the list `chunks` (the
  // selection of an update) on another thread, taking the engine's lock;
  // nullptr when the list is short, the lock is taken elsewhere or the table
  // is not known to be in step with the dict.
  std::unique_ptr<UpdateChecks> start_update_checks(py::handle chunks);
  // The first stored chunk (in insertion order) whose value at `path` (a
  // metadata field) is the text `text`, read from that field's postings
  // (a new reference), or None; where its row was into `row` when given.
  py::object first_with_text(const mem::FieldPath& path, std::string_view text, FoundRow* row = nullptr);
  // Counts a hit in place on `chunk`, found at `row`, whose metadata dict
  // is `metadata` (see EntryAccess::count in in_place.hpp).
  bool count_found(py::handle chunk, const FoundRow& row, py::handle metadata, py::handle count_key,
                   py::handle time_key, py::handle now, IndexState* index);
  // Counts a hit on the stored chunk `id` in place (see in_place.hpp).
  bool count_in_place(py::handle id, py::handle count_key, py::handle time_key, py::handle now, IndexState* index);
  // Removes ids (absent ones skipped); returns how many were removed.
  std::size_t remove(const std::vector<std::string>& ids, IndexState* index);
  void clear(IndexState* index);
  // Re-reads every chunk of the dict (in-place changes included) and, when
  // given, rebuilds the index from them.
  void refresh(IndexState* index);

 private:
  explicit Engine(py::handle store);
  // Brings the table in line with the dict; returns with the lock held.
  std::unique_ptr<Lock> synced(bool force = false);
  // The lock taken into `held` when the table is known to be in line with
  // the dict already (what synced() returns at once, without allocating);
  // false, with nothing held, when synced() must bring it in line.
  bool locked_in_step(std::optional<Lock>& held);
  void mark_synced();
  std::vector<std::uint32_t> candidates(const Query& query, IndexState* index);
  // The selected rows: `positions` of the table, `rows` their native rows
  // (left empty with `want_rows` false when no ordering needs them), and
  // the indices into both in the answer's order.
  std::vector<std::size_t> select(const Query& query, IndexState* index, std::vector<const mem::Row*>& rows,
                                  std::vector<std::uint32_t>& positions, bool apply_options, bool want_rows = true);
  void release(std::vector<void*>& payloads);
  // Whether the row stored under items' id (at `position`) is in step with
  // the chunk the record was made from, so that the record's row is that row
  // with the payload applied (see replace_updated).
  // Reads the table and the record's objects and calls nothing: a scan
  // thread may run it while the caller holds the interpreter and waits.
  // `checked`: whether item.vector reads exactly the row's values, when known.
  bool updates_in_place(const UpdatedRecord& item, std::uint32_t position,
                        std::optional<bool> checked = std::nullopt) const;
  // A write whose caller readies its rows as they are stored (a large
  // create of plain pairs). `ready(end)` makes rows [0, end) ready (called
  // with a growing `end` before each row is stored, and with all of them
  // before the rows stored one by one). `gate()` is asked (from any thread)
  // before the table takes any row; when it says no, nothing is stored (the
  // dict's writes are taken back) and it keeps saying no. `lock`: the
  // engine's lock, taken by synced() and held since; `index_lock`: the
  // index's (when there is one), taken after it.
  struct Readying {
    std::function<void(std::size_t)> ready;
    std::function<bool()> gate;
    std::unique_ptr<Lock> lock, index_lock;
  };
  // Stores `items` (the rows are consumed) and indexes them; with `changes`,
  // keeps there what each one replaced (None: nothing), and with `written`,
  // counts there each one stored (so that a failure part way is undone
  // exactly).
  // `readying`, when given: the caller readies the rows as they are stored
  // (see Readying).
  void write_prepared(std::span<Prepared> items, std::vector<WrittenChange>* changes, std::size_t* written,
                      IndexState* index, Readying* readying = nullptr);
  // write_prepared's stores of the leading rows that add new ids, for many
  // rows into an indexed store: a second thread indexes each row once it is
  // stored, while the next ones are stored. Returns how many it stored (the
  // rest are the caller's), nullopt when no thread could be had.
  std::optional<std::size_t> put_indexing_alongside(std::span<Prepared> items, std::vector<WrittenChange>* changes,
                                                    std::size_t* written, IndexState& index);
  // The same for a write that keeps no changes, into any store: this thread
  // writes the dict, a second thread stores the rows the dict took as new in
  // the table, and a third (with an index) indexes them.
  std::optional<std::size_t> put_storing_alongside(std::span<Prepared> items, IndexState* index,
                                                   Readying* readying);
  // The stored chunk objects at positions[selection[i]], as a new list.
  py::list chunks_at(const std::vector<std::uint32_t>& positions, const std::vector<std::size_t>& selection);
  // The chunks of `selection` once ordered and paged by the query's options.
  py::list options_then_chunks(const Query& query, const std::vector<std::uint32_t>& positions,
                               std::vector<std::size_t>& selection);

  // The scored copies of `best` (chunks and float32 scores, best first),
  // scores recomputed in double precision (see similar()).
  static py::list scored_copies(std::vector<std::pair<py::object, double>>& best, const std::vector<double>& exact);

  py::object store_;
  EngineMutex mu_;
  mem::ChunkTable table_;
  std::uint64_t version_ = 0;
  bool synced_once_ = false;
  bool index_trusted_ = true;
};

// The engine of a capability or store object: its `_engine` holder,
// re-made when its `store` attribute has been replaced.
std::shared_ptr<Engine> engine_of(py::handle owner);
// A Python object holding an engine (what `_engine` is).
py::object engine_holder(std::shared_ptr<Engine> engine);

// --- updated records ------------------------------------------------------------------

// An update payload read once for all the chunks it updates. `plain` when it
// is an exact dict whose "content" is absent, None or an exact str and whose
// "metadata" is absent, None or an exact dict with exact-str keys: the
// updated record of a chunk is then built directly (updated_record) instead
// of being validated field by field, with the same result.
struct UpdatePayload {
  bool plain = false;
  // Plain, and no metadata member set is the embedding's ("vector"): a row
  // can follow such an update in place.
  bool in_place = false;
  py::object content;   // None: the chunk's own content is kept
  py::object metadata;  // None or an empty dict: nothing merged
};
UpdatePayload read_update_payload(py::handle update_values);
// The updated record of `chunk` (its id, its metadata shallow-copied and
// merged with the payload's, the payload's content or its own, no score), or
// a null object when the payload or the chunk is not plain (an exact Chunk
// whose id is an exact str, content an exact str or None, metadata None or
// an exact dict with exact-str keys): the caller then builds it the general
// way, which validates and raises what validation raises.
py::object updated_record(py::handle chunk, const UpdatePayload& payload);

// A record made by an update from a stored chunk (`source`), with `id` its
// id (an exact str). `in_place`: made directly (updated_record) by a payload
// that allows it, from a chunk whose metadata values other than the payload's
// are immutable (texts, numbers, booleans, None; an exact list under
// "vector", whose values are compared with the row's when written): its row
// may then be the source's row changed in place, when that row was made from
// the source's field and metadata dicts as they are at `source_versions`
// (the stamp an earlier write noted, see ChunkTable::Entry::stamp) and the
// record's own dicts are still at `record_versions`.
struct UpdatedRecord {
  py::object record;
  py::object source;
  py::object id;
  bool in_place = false;
  std::uint64_t source_versions[2] = {0, 0};
  std::uint64_t record_versions[2] = {0, 0};
  // In place: the record's field dict, metadata dict and the latter's
  // "vector" member (nullptr: none), held by the record.
  PyObject* fields = nullptr;
  PyObject* metadata = nullptr;
  PyObject* vector = nullptr;
  // Taken in place: `record` stays null and the source itself becomes the
  // updated record at the write (replace_updated), its field dict (`fields`)
  // given the merged metadata (`merged`, the dict `metadata` points to; null
  // when the source's own metadata dict, held by it alone and holding every
  // key of the payload already, takes the payload's values there), the
  // content `content` and no score, and its set of given fields `given`
  // (null: the one it has already reads as a new record's). Only a source
  // nothing else holds (see take_in_place) is changed so; any other is made
  // a new record first (materialize_record).
  bool reuse = false;
  py::object merged;
  py::object content;
  py::object given;
  std::size_t holds = 0;  // the references the source had when taken
};
// A stored chunk is held once by the chunk dict and once by the table.
inline constexpr std::size_t kStoredHolds = 2;
// updated_record() of `chunk` with what replace_updated() needs; `record`
// null when updated_record() gives none. With `holds` the number of
// references the caller knows of (the store's, its own list's and the
// record's source): a chunk held by exactly those is taken in place
// (`reuse`) instead of a new record being made; 0 never takes one.
UpdatedRecord updated_record_of(py::handle chunk, const UpdatePayload& payload, std::size_t holds = 0);
// Makes the new record of an item taken in place (it is then an item like
// any other). Allocates only: runs no Python code with the collector held off.
void materialize_record(UpdatedRecord& item, const UpdatePayload& payload);
// Cache hints for the `n` chunk records at `items` (their objects, field and
// metadata dicts and the metadata values), asked for a group at a time so
// that the misses overlap; calls no Python code.
void prefetch_records(PyObject* const* items, std::size_t n);
// Empties an exact list of chunk records (other lists are left alone),
// letting its items go last to first with the same hints.
void release_list(py::handle list);
// The versions of a chunk record's field dict and metadata dict, both
// non-zero, or zeros when it is not an exact chunk record with exact dicts.
std::pair<std::uint64_t, std::uint64_t> record_versions(py::handle chunk);

// Holds off the cyclic collector while an update makes its records directly
// (no Python code runs then): a collection started part way would examine,
// and keep for longer, every record made so far, when the records they
// replace, freed once written, give back as many allocations. Ended by
// resume() (before any Python code runs) or at the end of the scope; the
// collector stays off if it was off.
class CollectorPause {
 public:
  CollectorPause() : paused_(PyGC_Disable() != 0) {}
  ~CollectorPause() { resume(); }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  void resume() {
    if (paused_) PyGC_Enable();
    paused_ = false;
  }

 private:
  bool paused_;
};

// --- shared operations of both capabilities -----------------------------------------

// Deletes by filter; None deletes nothing. Returns how many were removed.
std::size_t delete_by_filters(py::handle store, py::handle filters, py::handle index);

}  // namespace vorn::datastore::in_memory

#include "vorn_datastore/data_store/in_memory/_support/engine_inl.hpp"
