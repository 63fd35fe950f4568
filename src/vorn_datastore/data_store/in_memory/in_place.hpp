// What other modules call of the in-memory store in C++: counting a hit on a
// stored record in place (the cache's bookkeeping), without a filtered read,
// a rebuilt record or a worker thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/in_memory/datum.hpp"
#include "vorn_datastore/data_store/in_memory/classes.hpp"

namespace vorn::datastore::in_memory {

namespace py = pybind11;

// Whether `capability` is the in-memory full-text capability itself: its
// class exactly, no encryption, and its own `retrieve`, `update`,
// `_retrieve` and `_update` (none replaced on the instance), so that a read
// or a write in place is what those would have done.
bool counts_in_place(py::handle capability);

// The full-text capability of `store` when `store` is the in-memory data
// store itself (its class exactly, so its `fulltext` is the registered
// handler) and that capability counts in place; None otherwise (a caller
// then takes the public road, which also reports a missing capability). With
// `has_vector`, whether the store has a vector capability registered is
// written there (when a capability is returned).
py::object in_place_fulltext(py::handle store, bool* has_vector = nullptr);

// The first stored chunk (in insertion order) that satisfies `filters` (a
// FilterClause or QueryFilter), or None: what the capability's retrieve
// with limit 1 returns, read through the store's lookups without the
// public call around it.
py::object first_match(py::handle capability, py::handle filters);

class Engine;
struct IndexState;

// The row a lookup found: its position, its id (the row's own text, held)
// and the table's change count then (ChunkTable::changes). While the count
// is the same the row is still at that position, so a write to it needs no
// lookup of the id.
struct FoundRow {
  std::uint32_t position = 0;
  std::uint64_t changes = 0;
  vorn::core::in_memory::Datum id;
};

// The store behind an in-memory full-text capability (one for which
// counts_in_place holds), held for the few steps of one cache hit: its entry
// found by a key, then counted.
class EntryAccess {
 public:
  explicit EntryAccess(py::handle capability);
  EntryAccess(std::shared_ptr<Engine> engine, std::shared_ptr<IndexState> index);
  ~EntryAccess();
  EntryAccess(const EntryAccess&) = delete;
  EntryAccess& operator=(const EntryAccess&) = delete;

  // The first stored chunk (in insertion order) whose field `path` holds the
  // text `text` (a str), or None: what the capability's retrieve with the
  // clause `path` == `text` and limit 1 returns, read from that field's
  // postings (the cache's lookup of an entry by its key). `path` is a
  // literal (its field path is made once, kept by its address). The chunk
  // found is the one `count` counts on.
  py::object first_equal(const char* path, py::handle text);
  // On the chunk found (when it is still the record stored under its id):
  // metadata[count_key] + 1 and metadata[time_key] = now in `metadata` (its
  // metadata dict) in place, the row's two members and their columns and
  // index entries brought in step. False (nothing written) when nothing was
  // found or the chunk is no longer stored.
  bool count(py::handle metadata, py::handle count_key, py::handle time_key, py::handle now);
  // Writes one chunk (a Chunk) as put_in_place does.
  void put(py::handle chunk);

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<IndexState> index_;
  py::object found_;
  FoundRow found_row_;
};

// The access to the store of `owner` (an object whose `data_store`
// attribute names the store) when its in-memory full-text capability serves
// lookups at once (as in_place_fulltext), made into `out`; false otherwise.
// Read from the live objects on every call.
bool serving_entries(py::handle owner, std::optional<EntryAccess>& out);

// On the stored chunk `id`: metadata[count_key] + 1 and metadata[time_key] =
// now, written into its metadata mapping in place, the two members of its
// row (and the columns and index entries that read them) brought in step.
// False (nothing written) when the chunk is not stored or its metadata is
// empty or no dict.
bool count_in_place(py::handle capability, py::handle id, py::handle count_key, py::handle time_key, py::handle now);

// The access to the store of `owner` when a create on it can be written at
// once (put_in_place): its in-memory full-text capability serves lookups at
// once (serving_entries), no vector capability is registered and the
// capability's create is its own (creates_in_place). Made into `out`; false
// otherwise.
bool storing_entries(py::handle owner, std::optional<EntryAccess>& out);

// Whether a create on `capability` (one for which counts_in_place holds) is
// the store's own: none of the steps of its create replaced on the instance,
// so that put_in_place writes what create would have written.
bool creates_in_place(py::handle capability);

// Writes one chunk (a Chunk) as the capability's create of it does, on this
// thread: the store's own steps without encryption, the tracing of the
// public call or its batching around them.
void put_in_place(py::handle capability, py::handle chunk);

// A new record of the chunk class with the id `id` (an exact str), the
// content `content` (an exact str or None) and the metadata dict `metadata`
// itself (an exact dict with exact-str keys, held by the record from then
// on), made directly: what validating those values gives (the same fields,
// the same given fields, no score). A null object when the values are of
// other kinds or the class's records must be validated.
py::object direct_record(py::handle id, py::handle content, py::handle metadata);

}  // namespace vorn::datastore::in_memory
