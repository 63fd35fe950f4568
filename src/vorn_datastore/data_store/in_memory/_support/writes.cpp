// The engine's writes (engine.hpp): the creates (in one go, in slices and
// the large create of plain pairs), storing and indexing on further threads
// while the dict is written, taking a create back, and removals.
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine_parts.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pyrt/compat.hpp"
#include "core/in_memory/parallel.hpp"

namespace vorn::datastore::in_memory {

namespace {

// Room in `table` for the embeddings of a batch, made before anything is written.
void reserve_for(mem::ChunkTable& table, std::span<const Prepared> batch) {
  std::vector<const mem::Row*> rows;
  rows.reserve(batch.size());
  for (const Prepared& p : batch) rows.push_back(&p.row);
  table.reserve(rows);
}

// --- a large create of plain pairs ---
//
// A create from an exact list of exact (chunk, vector) pairs can read each
// pair once, on the pool, while this thread holds the interpreter and
// waits: when every chunk is plain in place (as read_plain_in_place reads
// it) with a content that is not blank, an exact non-empty metadata dict
// of plain values and no "vector" key, its vector an exact list of exact
// floats as long as the first one, and no two chunks share a metadata
// dict, each row is converted as it reads once its vector is under its
// metadata "vector". Each vector is then written there right before its
// chunk is stored. No Python code runs from the first read to the last
// write, so no caller can tell this from the ordinary create (every pair
// checked, every vector written, then every chunk read and stored). For
// anything else the create goes the ordinary way, nothing changed.

// One pair of such a create: what this thread reads of it, then the pool.
struct PlainPair {
  PyObject* chunk = nullptr;   // (borrowed throughout: the list holds the pair)
  PyObject* vector = nullptr;
  PyObject* fields = nullptr;  // the chunk's attribute dict
  PyObject* id = nullptr;      // read by the pool
  PyObject* metadata = nullptr;
};

// Names the pool compares with (read on this thread: the pool makes no object).
struct PairNames {
  PyObject* id;
  PyObject* content;
  PyObject* score;
  PyObject* metadata;
  PyObject* vector;
};

bool same_name(PyObject* key, PyObject* name) {
  if (key == name) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  return PyUnicode_IS_COMPACT_ASCII(key) && PyUnicode_GET_LENGTH(key) == n &&
         std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name), static_cast<std::size_t>(n)) == 0;
}

// Whether a plain text is empty or only white space, as str.strip() tells.
bool blank_ascii(PyObject* text) {
  const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(text));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(c[i])) return false;
  return true;
}

// Converts `pair` into `row` as the ordinary create reads it once its
// vector is written, all but the vector's values (reads only: a pool thread
// runs it); false when the pair is not plain.
// With `lists` false the vectors are buffers, checked and read by this thread.
bool read_plain_pair(PlainPair& pair, const PairNames& names, std::uint32_t dim, bool lists, mem::Row& row,
                     PlainMaps& maps) {
  if (Py_TYPE(pair.fields) != &PyDict_Type) return false;
  // The fields as the attribute dict gives them (a walk reads nothing else).
  PyObject *id = nullptr, *content = nullptr, *score = nullptr, *metadata = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(pair.fields, &pos, &k, &v)) {
    if (Py_TYPE(k) != &PyUnicode_Type) return false;
    if (!id && same_name(k, names.id)) id = v;
    else if (!content && same_name(k, names.content)) content = v;
    else if (!score && same_name(k, names.score)) score = v;
    else if (!metadata && same_name(k, names.metadata)) metadata = v;
  }
  if (!id || !plain_text(id) || !content || !plain_text(content) || blank_ascii(content)) return false;
  if (!score || !plain_value(score, row.score)) return false;
  if (!metadata || Py_TYPE(metadata) != &PyDict_Type || PyDict_GET_SIZE(metadata) == 0) return false;
  PyObject* vector = pair.vector;
  if (lists && (Py_TYPE(vector) != &PyList_Type || PyList_GET_SIZE(vector) != static_cast<Py_ssize_t>(dim))) return false;
  if (!plain_metadata(metadata, vector, maps, row.metadata, names.vector)) return false;
  row.id = plain_text_datum(id);
  row.content = plain_text_datum(content);
  row.content_length = static_cast<std::uint32_t>(PyUnicode_GET_LENGTH(content));
  row.vector.state = mem::StoredVector::State::Ok;
  row.vector.dim = dim;
  pair.id = id;
  pair.metadata = metadata;
  return true;
}

// Reads a plain pair's vector (a list of `dim` items) into its row's place;
// false when an item is not an exact float (reads only, as above).
bool read_plain_floats(PyObject* list, mem::StoredVector& v) {
  double norm = 0;
  if (!exact_floats(list, v.dim, v.slab->values.get() + v.slab_offset, norm)) return false;
  v.norm = static_cast<float>(std::sqrt(norm));
  return true;
}

// The pool's reading of a plain create's vectors, while this thread writes
// the chunk dict: wait() tells, once it is over, whether every vector was
// read. It is always waited for before the create returns.
class FloatReading {
 public:
  FloatReading(std::vector<PlainPair>& pairs, std::span<Prepared> items)
      : pairs_(pairs), items_(items), parts_(mem::parts_for(items.size(), kConvertRowsPerPart)) {}
  FloatReading(const FloatReading&) = delete;
  FloatReading& operator=(const FloatReading&) = delete;
  ~FloatReading() { wait(); }
  // Starts it on the pool, or, when the pool is busy, reads every vector now.
  void start() {
    started_ = mem::start_parts(parts_, [this](std::size_t part) { read(part); },
                                [this](std::exception_ptr) {
                                  std::lock_guard<std::mutex> lock(mu_);
                                  over_ = true;
                                  ended_.notify_all();
                                });
    if (!started_) {
      mem::run_parts(parts_, [this](std::size_t part) { read(part); });
      over_ = true;
    }
  }
  bool wait() {
    if (started_) {
      std::unique_lock<std::mutex> lock(mu_);
      ended_.wait(lock, [&] { return over_; });
    }
    return all_read_.load();
  }

 private:
  void read(std::size_t part) {
    const std::size_t n = items_.size();
    for (std::size_t i = n * part / parts_, end = n * (part + 1) / parts_; i < end; ++i) {
      if ((i & 63) == 0 && !all_read_.load(std::memory_order_relaxed)) return;
      if (!read_plain_floats(pairs_[i].vector, items_[i].row.vector)) {
        all_read_.store(false);
        return;
      }
    }
  }
  std::vector<PlainPair>& pairs_;
  std::span<Prepared> items_;
  std::size_t parts_;
  bool started_ = false;
  std::atomic<bool> all_read_{true};
  std::mutex mu_;
  std::condition_variable ended_;
  bool over_ = false;  // guarded by mu_ once started
};

// Whether no two pairs share a metadata dict.
bool distinct_metadata(const std::vector<PlainPair>& pairs) {
  std::size_t slots = 1;
  while (slots < 2 * pairs.size()) slots *= 2;
  std::vector<PyObject*> seen(slots, nullptr);
  for (const PlainPair& p : pairs) {
    std::size_t i = (reinterpret_cast<std::uintptr_t>(p.metadata) >> 4) * 0x9E3779B97F4A7C15ull >> 20;
    for (;; ++i) {
      PyObject*& s = seen[i & (slots - 1)];
      if (s == p.metadata) return false;
      if (!s) {
        s = p.metadata;
        break;
      }
    }
  }
  return true;
}

// The rows of a plain create, made on the pool in place (no element is
// made or moved by this thread) and destroyed with it.
class PlainRows {
 public:
  explicit PlainRows(std::size_t n) : data_(std::allocator<Prepared>().allocate(n)), n_(n) {}
  PlainRows(const PlainRows&) = delete;
  PlainRows& operator=(const PlainRows&) = delete;
  ~PlainRows() { free(); }
  // Destroys the rows and gives their room back (once written, before the
  // freed heap goes back to the system).
  void free() {
    if (!data_) return;
    for (std::size_t i = 0; i < built_; ++i) {
      // (their objects were borrowed, never held)
      data_[i].chunk.release();
      data_[i].id.release();
      data_[i].~Prepared();
    }
    std::allocator<Prepared>().deallocate(data_, n_);
    data_ = nullptr;
    built_ = 0;
  }
  // Makes every row empty (run once, before any other use; nothing throws).
  void build() {
    const std::size_t parts = mem::parts_for(n_, kConvertRowsPerPart);
    mem::run_parts(parts, [&](std::size_t part) {
      for (std::size_t i = n_ * part / parts, end = n_ * (part + 1) / parts; i < end; ++i)
        new (data_ + i) Prepared{py::object(), py::reinterpret_steal<py::str>(py::handle()), mem::Row()};
    });
    built_ = n_;
  }
  std::span<Prepared> span() { return {data_, built_}; }

 private:
  Prepared* data_;
  std::size_t n_;
  std::size_t built_ = 0;
};
}  // namespace

void Engine::put_writing_vectors(py::handle chunks, const VectorWrites& writes, IndexState* index) {
  std::vector<Prepared> batch = prepare(chunks, nullptr, &writes);
  put_prepared(batch, index);
}

void Engine::put(py::handle chunks, IndexState* index) {
  std::vector<Prepared> batch = prepare(chunks);
  put_prepared(batch, index);
}

void PreparedBatch::add(py::handle chunks) {
  std::vector<Prepared> more = prepare(chunks, &slab);
  const std::size_t needed = items.size() + more.size();
  if (items.capacity() < needed) items.reserve(std::max(needed, 2 * items.capacity()));  // few moves of the rows
  for (Prepared& p : more) items.push_back(std::move(p));
}

namespace {

// After a create of kGiveBackRows rows or more, the slabs its vectors were
// converted into (freed once copied into the matrix) go back to the system;
// the allocator would otherwise keep them, about the size of the vectors
// written, for this process alone. (Updates, repeated and smaller, leave
// theirs to be reused by the next one.)
void give_back_freed_heap(std::size_t rows) {
#if defined(__GLIBC__)
  if (rows < kGiveBackRows) return;
  py::gil_scoped_release unlocked;
  malloc_trim(0);
#else
  (void)rows;
#endif
}

// Indexes the rows stored at positions[done, ready) (the indexing thread of
// a large write; `rows` is its reused list) and moves `done` to `ready`.
void index_stored(const mem::ChunkTable& table, mem::EqIndex& eq, const std::vector<std::uint32_t>& positions,
                  std::size_t& done, std::size_t ready, std::vector<const mem::Row*>& rows) {
  rows.clear();
  for (; done < ready; ++done) rows.push_back(&table.at(positions[done]).row);
  eq.index_new(rows);
}
}  // namespace

std::optional<std::size_t> Engine::put_indexing_alongside(std::span<Prepared> items,
                                                          std::vector<WrittenChange>* changes, std::size_t* written,
                                                          IndexState& index) {
  // This thread holds the index's lock for the whole write: the indexing
  // thread works under it and takes no lock (nor the interpreter). It reads
  // only rows handed over, which stay as they are: this part stops at the
  // first row that would replace a stored one.
  Lock ilock(index.mu);
  const std::size_t n = items.size();
  std::vector<std::uint32_t> positions(n);
  std::mutex mu;
  std::condition_variable moved;
  std::size_t handed = 0;   // rows handed over (guarded by mu)
  std::size_t indexed = 0;  // rows indexed (guarded by mu)
  bool closed = false;      // no more rows will be handed over (guarded by mu)
  std::exception_ptr failure;
  std::thread indexer;
  // The rows stored here add new ids to the table, and so, as a rule, to
  // the index (which index_new checks as it records them).
  index.eq.reserve_new(n);
  try {
    indexer = std::thread([&] {
      std::size_t done = 0;
      std::vector<const mem::Row*> rows;
      try {
        for (;;) {
          std::size_t ready;
          {
            std::unique_lock<std::mutex> lock(mu);
            indexed = done;
            moved.notify_all();
            moved.wait(lock, [&] { return handed > done || closed; });
            if (handed == done) return;
            ready = handed;
          }
          index_stored(table_, index.eq, positions, done, ready, rows);
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        failure = std::current_exception();
        indexed = handed = n;  // nothing more is indexed; the storing thread stops waiting
        moved.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto hand_over = [&](std::size_t count, bool last) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) handed = count;
    closed = closed || last;
    moved.notify_all();
  };
  std::size_t stored = 0;
  try {
    for (Prepared& p : items) {
      // A stored id (a replacement) is left as it is, to the caller (after
      // the indexing thread is done); a new one is stored at once, with the
      // one id lookup, and taken back if the dictionary refuses it.
      const std::optional<std::uint32_t> position = table_.put_new(std::move(p.row), p.chunk.ptr());
      if (!position) break;
      try {
        if (changes) changes->push_back({table_.at(*position).row.id.text(), p.chunk, py::none()});
        if (PyDict_SetItem(store_.ptr(), p.id.ptr(), p.chunk.ptr()) < 0) throw py::error_already_set();
      } catch (...) {
        table_.take_back_new(*position);
        throw;
      }
      Py_INCREF(p.chunk.ptr());
      positions[stored] = *position;
      ++stored;
      if (written) ++*written;
      if (stored % kIndexHandOverRows == 0) hand_over(stored, false);
    }
  } catch (...) {
    hand_over(stored, true);
    indexer.join();
    throw;
  }
  hand_over(stored, true);
  indexer.join();
  if (failure) std::rethrow_exception(failure);
  return stored;
}

namespace {

// Rows passed from one step of a large create to the next: how many are
// handed over, and whether more will come.
struct Relay {
  std::mutex mu;
  std::condition_variable moved;
  std::size_t handed = 0;
  bool closed = false;
  void hand_over(std::size_t count, bool last) {
    {
      std::lock_guard<std::mutex> lock(mu);
      handed = count;
      closed = closed || last;
    }
    moved.notify_all();
  }
  // How many rows are handed over once more than `done` are, or once no
  // more will come (then possibly `done`).
  std::size_t wait_past(std::size_t done) {
    std::unique_lock<std::mutex> lock(mu);
    moved.wait(lock, [&] { return handed > done || closed; });
    return handed;
  }
};
}  // namespace

std::optional<std::size_t> Engine::put_storing_alongside(std::span<Prepared> items, IndexState* index,
                                                          Readying* readying) {
  // This thread writes the chunk dict; a second thread stores each row the
  // dict took as new at the table's end (the table mirrors the dict, so an
  // id new to one is new to the other) and a third indexes the rows stored.
  // This thread holds the index's lock for the whole write; the other two
  // take no lock (nor the interpreter) and touch no Python object.
  std::unique_ptr<Lock> ilock;
  if (index && !(readying && readying->index_lock)) ilock = std::make_unique<Lock>(index->mu);
  const std::size_t n = items.size();
  std::vector<std::uint32_t> positions(n);
  Relay to_table, to_index;
  std::size_t tabled = 0;  // rows the table stored (read once its thread is joined)
  std::exception_ptr table_failure, index_failure;
  if (index) index->eq.reserve_new(n);
  std::thread table_thread, indexer;
  try {
    table_thread = std::thread([&] {
      std::size_t done = 0;
      try {
        bool stuck = false;  // the table holds an id the dict did not
        while (!stuck) {
          const std::size_t ready = to_table.wait_past(done);
          if (ready == done) break;
          if (readying && done == 0 && !readying->gate()) break;  // nothing is stored: the dict's rows are taken back
          for (; done < ready; ++done) {
            // The ids of rows further on, then the id table's cells they go
            // in, come into the cache meanwhile (put_new waits on both otherwise).
            if (done + 16 < ready) items[done + 16].row.id.prefetch_text();
            if (done + 8 < ready) table_.prefetch_id(items[done + 8].row.id.text());
            const std::optional<std::uint32_t> position =
                table_.put_new(std::move(items[done].row), items[done].chunk.ptr());
            if (!position) {
              stuck = true;
              break;
            }
            positions[done] = *position;
          }
          to_index.hand_over(done, false);
        }
      } catch (...) {
        table_failure = std::current_exception();
      }
      tabled = done;
      to_index.hand_over(done, true);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (index) {
    try {
      indexer = std::thread([&] {
        std::size_t done = 0;
        std::vector<const mem::Row*> rows;
        try {
          for (;;) {
            const std::size_t ready = to_index.wait_past(done);
            if (ready == done) return;
            index_stored(table_, index->eq, positions, done, ready, rows);
          }
        } catch (...) {
          index_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      to_table.hand_over(0, true);
      table_thread.join();
      return std::nullopt;
    }
  }
  std::size_t stored = 0;  // rows the dict took as new
  auto end_threads = [&] {
    if (!table_thread.joinable()) return;
    to_table.hand_over(stored, true);
    table_thread.join();
    if (indexer.joinable()) indexer.join();
  };
  // Rows the dict took that the table did not store leave the dict again
  // (their ids were new to it): the dict is as before them.
  auto take_back = [&] {
    for (std::size_t i = stored; i-- > tabled;) {
      if (PyDict_GetItemWithError(store_.ptr(), items[i].id.ptr()) == items[i].chunk.ptr() &&
          PyDict_DelItem(store_.ptr(), items[i].id.ptr()) < 0)
        PyErr_Clear();
      Py_DECREF(items[i].chunk.ptr());  // (held by the batch too)
    }
    if (PyErr_Occurred()) PyErr_Clear();
    stored = std::min(stored, tabled);
  };
  struct Ending {
    decltype(end_threads)& end;
    ~Ending() { end(); }  // (a second call finds the threads joined)
  } ending{end_threads};
  for (Prepared& p : items) {
    const Py_ssize_t before = PyDict_GET_SIZE(store_.ptr());
    if (readying) {
      try {
        readying->ready(static_cast<std::size_t>(&p - items.data()) + 1);
      } catch (...) {
        end_threads();
        take_back();
        throw;
      }
    }
    if (!PyDict_SetDefault(store_.ptr(), p.id.ptr(), p.chunk.ptr())) {
      py::error_already_set error;  // (taken: the dict is written again below)
      end_threads();
      take_back();
      throw error;
    }
    // A stored id, left as it is: the rest is the caller's (which writes this one).
    if (PyDict_GET_SIZE(store_.ptr()) == before) break;
    Py_INCREF(p.chunk.ptr());  // the table's reference
    ++stored;
    if (stored % kIndexHandOverRows == 0) to_table.hand_over(stored, false);
  }
  end_threads();
  take_back();
  if (table_failure) std::rethrow_exception(table_failure);
  if (index_failure) std::rethrow_exception(index_failure);
  return stored;
}

void Engine::write_prepared(std::span<Prepared> items, std::vector<WrittenChange>* changes, std::size_t* written,
                            IndexState* index, Readying* readying) {
  std::vector<void*> dropped;
  {
    std::unique_ptr<Lock> lock = readying && readying->lock ? std::move(readying->lock) : synced();
    reserve_for(table_, items);
    table_.reserve_rows(items.size());
    if (changes && changes->capacity() < changes->size() + items.size())  // grown by doubling: a write in slices
      changes->reserve(std::max(changes->size() + items.size(), 2 * changes->capacity()));  // moves each change few times
    std::size_t first = 0;  // rows stored (and indexed) alongside
    if (!changes && !written && items.size() >= kIndexAlongsideRows && mem::parallel_width() > 1)
      first = put_storing_alongside(items, index, readying).value_or(0);
    else if (index && items.size() >= kIndexAlongsideRows && mem::parallel_width() > 1)
      first = put_indexing_alongside(items, changes, written, *index).value_or(0);
    if (readying) {
      if (!readying->gate()) {
        readying->index_lock.reset();
        return;
      }
      readying->ready(items.size());
    }
    std::vector<std::string> ids;
    for (Prepared& p : items.subspan(first)) {
      if (changes) {
        const mem::ChunkTable::Entry* stored = table_.find(p.row.id.text());
        py::object before = stored ? py::reinterpret_borrow<py::object>(static_cast<PyObject*>(stored->payload))
                                   : py::object(py::none());
        changes->push_back({p.row.id.text(), p.chunk, std::move(before)});
      }
      if (PyDict_SetItem(store_.ptr(), p.id.ptr(), p.chunk.ptr()) < 0) throw py::error_already_set();
      if (index) ids.push_back(p.row.id.text());
      Py_INCREF(p.chunk.ptr());
      if (void* old = table_.put(std::move(p.row), p.chunk.ptr())) dropped.push_back(old);
      if (written) ++*written;
    }
    mark_synced();
    if (index) {
      std::optional<Lock> ilock;
      if (!(readying && readying->index_lock)) ilock.emplace(index->mu);
      for (const std::string& id : ids) index->eq.index(id, table_.find(id)->row);
    }
    if (readying) readying->index_lock.reset();
  }
  release(dropped);
}

void Engine::put_prepared(std::vector<Prepared>& batch, IndexState* index) {
  write_prepared(batch, nullptr, nullptr, index);
  give_back_freed_heap(batch.size());
}

bool Engine::put_plain_pairs(py::handle pairs, IndexState* index) {
  PyObject* list = pairs.ptr();
  if (!PyList_CheckExact(list) || mem::parallel_width() <= 1) return false;
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  if (n < kAlongsideRows) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  if (!fields_read_directly(type)) return false;
  // (the ordinary read of a chunk's metadata counts against the recursion limit)
  if (Py_EnterRecursiveCall(" while reading chunk metadata")) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();
  // Both locks are taken before anything is read (waiting for them may let
  // other threads run Python code) and held until the last write: the pairs
  // are read and written with no Python code run in between.
  Readying readying;
  readying.lock = synced();
  if (index) readying.index_lock = std::make_unique<Lock>(index->mu);
  std::vector<PlainPair> got(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* chunk = PyTuple_GET_ITEM(item, 0);
    if (Py_TYPE(chunk) != type) return false;
    PyObject** fields = pyrt::compat::instance_dict_slot(chunk);
    if (!fields || !*fields) return false;
    got[i] = {chunk, PyTuple_GET_ITEM(item, 1), *fields};
  }
  // The vectors: exact lists (their floats read on the pool), or buffers of
  // built-in types (NumPy rows, memoryviews), read on this thread below.
  const bool lists = PyList_CheckExact(got[0].vector);
  std::uint32_t dim = 0;
  if (lists) {
    dim = static_cast<std::uint32_t>(PyList_GET_SIZE(got[0].vector));
  } else {
    if (!plain_vector_buffer(got[0].vector)) return false;
    const FloatBuffer first(got[0].vector);
    if (!first.held) return false;
    dim = static_cast<std::uint32_t>(first.size);
  }
  if (dim == 0 || dim > kSlabValues / 4) return false;
  // The vectors go straight into slabs shaped as the table's blocks, as the ordinary read puts them.
  const std::size_t block = mem::ChunkTable::block_rows(dim);
  std::vector<std::shared_ptr<mem::VectorSlab>> slabs((n + block - 1) / block);
  for (std::size_t s = 0; s < slabs.size(); ++s) {
    slabs[s] = std::make_shared<mem::VectorSlab>(block * dim, dim);
    slabs[s]->used = std::min(block, n - s * block) * dim;
  }
  const PairNames names{pyrt::name<"id">().ptr(), pyrt::name<"content">().ptr(), pyrt::name<"score">().ptr(),
                        pyrt::name<"metadata">().ptr(), pyrt::name<"vector">().ptr()};
  PlainRows rows(n);
  rows.build();
  std::span<Prepared> items = rows.span();
  std::atomic<bool> plain{true};
  const std::size_t parts = mem::parts_for(n, kConvertRowsPerPart);
  mem::run_parts(parts, [&](std::size_t part) {
    PlainMaps maps;
    for (std::size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i) {
      if ((i & 63) == 0 && !plain.load(std::memory_order_relaxed)) return;
      mem::StoredVector& v = items[i].row.vector;
      v.slab = slabs[i / block];
      v.slab_offset = static_cast<std::uint32_t>((i % block) * dim);
      if (!read_plain_pair(got[i], names, dim, lists, items[i].row, maps)) {
        plain.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (!plain.load() || !distinct_metadata(got)) return false;
  slabs.clear();
  std::optional<FloatReading> floats;
  if (lists) {
    // The vectors' values are read on the pool while this thread writes the
    // chunk dict (the table takes no row before they are all read); a vector
    // holding anything but exact floats takes every write back, and the
    // create goes the ordinary way.
    floats.emplace(got, items);
    floats->start();
    readying.gate = [&] { return floats->wait(); };
  } else {
    // Each buffer is read here (its export is the interpreter's business),
    // its floats copied straight into the row's place; the pool then
    // computes the norms from those copies alone. A buffer of another kind
    // or length sends the create the ordinary way, nothing changed.
    for (std::size_t i = 0; i < n; ++i) {
      if (!plain_vector_buffer(got[i].vector)) return false;
      const FloatBuffer buffer(got[i].vector);
      if (!buffer.held || buffer.size != dim) return false;
      mem::StoredVector& v = items[i].row.vector;
      buffer.copy_values(v.slab->values.get() + v.slab_offset);
    }
    mem::run_parts(parts, [&](std::size_t part) {
      for (std::size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i) {
        mem::StoredVector& v = items[i].row.vector;
        v.norm = float_norm(v.slab->values.get() + v.slab_offset, dim);
      }
    });
    readying.gate = [] { return true; };
  }
  // Rows [0, end) made ready to be stored: their vectors written, their objects named.
  std::size_t readied = 0;
  readying.ready = [&](std::size_t end) {
    for (; readied < end; ++readied) {
      // What the rows a few further on read comes into the cache meanwhile:
      // their metadata dicts, then those dicts' entries, ids and chunks.
      if (readied + 16 < n) __builtin_prefetch(got[readied + 16].metadata);
      if (readied + 8 < n) {
        const PlainPair& ahead = got[readied + 8];
        const void* table = nullptr;
        const void* split = nullptr;
        pyrt::compat::dict_tables(ahead.metadata, &table, &split);
        const char* keys = static_cast<const char*>(table);
        __builtin_prefetch(keys);
        __builtin_prefetch(keys + 64);
        __builtin_prefetch(ahead.id);
        __builtin_prefetch(ahead.chunk);
      }
      PlainPair& p = got[readied];
      if (PyDict_SetItem(p.metadata, names.vector, p.vector) < 0) throw py::error_already_set();
      items[readied].chunk = py::reinterpret_steal<py::object>(p.chunk);
      items[readied].id = py::reinterpret_steal<py::str>(p.id);
    }
  };
  write_prepared(items, nullptr, nullptr, index, &readying);
  if (floats && !floats->wait()) {
    // (the chunk dict is as before: only the vectors are left to take back)
    for (std::size_t i = 0; i < readied; ++i)
      if (PyDict_DelItem(got[i].metadata, names.vector) < 0) PyErr_Clear();
    return false;
  }
  floats.reset();
  rows.free();
  std::vector<PlainPair>().swap(got);
  give_back_freed_heap(n);
  return true;
}

namespace {

// The whole batch is written: what it kept for an undo (the converted rows'
// husks, the changes) is freed now, before the heap is given back, rather
// than with the batch (it would stay held by the process).
void drop_written(PreparedBatch& batch) {
  std::vector<Prepared>().swap(batch.items);
  std::vector<WrittenChange>().swap(batch.changes);
}
}  // namespace

void Engine::put_prepared_slice(PreparedBatch& batch, std::size_t count, IndexState* index) {
  const std::size_t begin = batch.written;
  const std::size_t end = std::min(batch.items.size(), begin + count);
  if (begin == 0 && end < batch.items.size()) {
    // Room for the whole batch at its first slice: the id lookups then
    // grow once, not slice after slice (each growth leaves the old table
    // freed but held by the process).
    auto lock = synced();
    table_.reserve_rows(batch.items.size());
    if (index) {
      Lock ilock(index->mu);
      index->eq.reserve_new(batch.items.size());
    }
  }
  write_prepared(std::span<Prepared>(batch.items).subspan(begin, end - begin), &batch.changes, &batch.written, index);
  if (batch.written == batch.items.size()) {
    const std::size_t rows = batch.items.size();
    drop_written(batch);
    give_back_freed_heap(rows);
  }
}

void Engine::undo_prepared(PreparedBatch& batch, IndexState* index) {
  // The rows of what is put back, made before the lock (Python code runs).
  std::vector<std::optional<mem::Row>> restored(batch.changes.size());
  for (std::size_t i = 0; i < batch.changes.size(); ++i)
    if (!batch.changes[i].before.is_none()) restored[i] = to_row(batch.changes[i].before);
  std::vector<void*> dropped;
  {
    auto lock = synced();
    for (std::size_t i = batch.changes.size(); i-- > 0;) {
      WrittenChange& change = batch.changes[i];
      const mem::ChunkTable::Entry* stored = table_.find(change.id);
      if (!stored || stored->payload != change.ours.ptr()) continue;  // written again since
      py::str key(change.id);
      if (change.before.is_none()) {
        if (PyDict_DelItem(store_.ptr(), key.ptr()) < 0) throw py::error_already_set();
        if (void* old = table_.erase(change.id)) dropped.push_back(old);
        if (index) {
          Lock ilock(index->mu);
          index->eq.remove(change.id);
        }
      } else {
        if (PyDict_SetItem(store_.ptr(), key.ptr(), change.before.ptr()) < 0) throw py::error_already_set();
        Py_INCREF(change.before.ptr());
        if (void* old = table_.put(std::move(*restored[i]), change.before.ptr())) dropped.push_back(old);
        if (index) {
          Lock ilock(index->mu);
          index->eq.index(change.id, table_.find(change.id)->row);
        }
      }
    }
    // Rows never written whose vectors sit in a slab the table took over as
    // a block: their matrix rows go back to the table.
    for (std::size_t i = batch.written; i < batch.items.size(); ++i) table_.discard(batch.items[i].row);
    mark_synced();
  }
  batch.changes.clear();
  batch.written = 0;
  release(dropped);
}

// --- removal ---------------------------------------------------------------------------

std::size_t Engine::remove(const std::vector<std::string>& ids, IndexState* index) {
  std::vector<void*> dropped;
  std::size_t removed = 0;
  {
    auto lock = synced();
    for (const std::string& id : ids) {
      if (!table_.find(id)) continue;
      py::str key(id);
      if (PyDict_DelItem(store_.ptr(), key.ptr()) < 0) throw py::error_already_set();
      if (void* old = table_.erase(id)) dropped.push_back(old);
      if (index) {
        Lock ilock(index->mu);
        index->eq.remove(id);
      }
      ++removed;
    }
    mark_synced();
  }
  release(dropped);
  return removed;
}

void Engine::clear(IndexState* index) {
  // Everything goes, so nothing is read first: a dict the table could not
  // mirror (a write that failed for memory) is emptied all the same. The
  // copy keeps the chunks alive until the lock is released.
  std::vector<void*> dropped;
  py::object held;
  {
    Lock lock(mu_);
    held = py::reinterpret_steal<py::object>(PyDict_Copy(store_.ptr()));
    if (!held) throw py::error_already_set();
    PyDict_Clear(store_.ptr());
    dropped = table_.clear();
    mark_synced();
    if (index) {
      Lock ilock(index->mu);
      index->eq.clear();
    }
  }
  release(dropped);
}

std::size_t delete_by_filters(py::handle store, py::handle filters, py::handle index) {
  if (filters.is_none()) return 0;
  std::shared_ptr<Engine> engine = Engine::of(store);
  std::shared_ptr<IndexState> state = index_state(index);
  Query query = make_query(filters, py::none());
  std::vector<std::string> ids = engine->list_ids(query, state.get());
  return engine->remove(ids, state.get());
}

}  // namespace vorn::datastore::in_memory
