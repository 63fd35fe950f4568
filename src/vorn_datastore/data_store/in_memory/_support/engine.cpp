// The in-memory engine's own lifecycle (engine.hpp): the index's native
// state, the locks, one engine per chunk dict and its freeing, bringing the
// table in step with the dict, and the Python objects that hold an engine.
// Its operations are in conversion.cpp, writes.cpp, updates.cpp and
// searches.cpp; what those files share is in engine_parts.hpp.
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine_parts.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include "core/in_memory/freeing.hpp"

namespace vorn::datastore::in_memory {

// --- index -----------------------------------------------------------------------------

std::shared_ptr<IndexState> index_state(py::handle index) {
  if (index.is_none()) return nullptr;
  py::object native = py::getattr(index, pyrt::name<"_native">(), py::none());
  if (native.is_none() || !py::isinstance<IndexState>(native))
    throw py::type_error("index must be an InMemoryIndex, got " + short_type_name(index.ptr()) + ".");
  return native.cast<std::shared_ptr<IndexState>>();
}

// --- engine ----------------------------------------------------------------------------

Lock::~Lock() {
  if (engine_) engine_->unlock();
  if (index_) index_->unlock();
}

namespace {

std::unordered_map<PyObject*, std::weak_ptr<Engine>>& registry() {
  static auto* engines = new std::unordered_map<PyObject*, std::weak_ptr<Engine>>();
  return *engines;
}

}  // namespace

std::shared_ptr<Engine> Engine::of(py::handle store) {
  if (!PyDict_Check(store.ptr()))
    throw py::type_error("The chunk store must be a dict, got " + short_type_name(store.ptr()) + ".");
  auto& engines = registry();
  if (auto it = engines.find(store.ptr()); it != engines.end())
    if (auto alive = it->second.lock()) return alive;
  std::shared_ptr<Engine> engine(new Engine(store));
  engines[store.ptr()] = engine;
  return engine;
}

Engine::Engine(py::handle store) : store_(py::reinterpret_borrow<py::object>(store)) {}

IndexState::~IndexState() {
  if (eq.entries() < mem::kFreeAsideRows) return;
  try {
    mem::free_aside(std::move(eq));
  } catch (...) {  // no room for the hand-over: freed here
  }
}

Engine::~Engine() {
  registry().erase(store_.ptr());
  if (table_.size() < mem::kFreeAsideRows) {
    for (void* p : table_.clear()) Py_DECREF(static_cast<PyObject*>(p));
    return;
  }
  // A large table's rows, matrix and columns are freed on the freeing
  // thread (they hold no interpreter object) while the chunks' references
  // are dropped here.
  std::vector<void*> chunks;
  try {
    chunks = table_.payloads();
  } catch (...) {  // no room for the list: all of it here
    for (void* p : table_.clear()) Py_DECREF(static_cast<PyObject*>(p));
    return;
  }
  try {
    mem::free_aside(std::move(table_));
  } catch (...) {  // no room for the hand-over: the rows are freed here
  }
  for (void* p : chunks) Py_DECREF(static_cast<PyObject*>(p));
}

void Engine::release(std::vector<void*>& payloads) {
  for (void* p : payloads) Py_DECREF(static_cast<PyObject*>(p));
  payloads.clear();
}

void Engine::mark_synced() {
  version_ = dict_version(store_.ptr());
  synced_once_ = true;
}

bool Engine::locked_in_step(std::optional<Lock>& held) {
  held.emplace(mu_);
  const std::uint64_t version = dict_version(store_.ptr());
  if (synced_once_ && version != 0 && version == version_) return true;
  held.reset();
  return false;
}

std::unique_ptr<Lock> Engine::synced(bool force) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto lock = std::make_unique<Lock>(mu_);
    const std::uint64_t version = dict_version(store_.ptr());
    if (!force && synced_once_ && version != 0 && version == version_) return lock;
    // Snapshot the dict; convert outside the lock the chunks not mirrored yet.
    py::object items = py::reinterpret_steal<py::object>(PyDict_Items(store_.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<mem::ChunkTable::Incoming> incoming;
    std::vector<std::size_t> to_convert;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    incoming.reserve(static_cast<std::size_t>(n));
    bool unchanged = !force && static_cast<std::size_t>(n) == table_.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      PyObject* chunk = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_Check(key)) continue;  // not a chunk id: nothing can find it
      std::string id = utf8(key);
      const mem::ChunkTable::Entry* entry = table_.find(id);
      const bool same = !force && entry && entry->payload == chunk;
      unchanged = unchanged && same;
      incoming.push_back({std::move(id), chunk, std::nullopt});
      if (!same) to_convert.push_back(incoming.size() - 1);
    }
    if (unchanged && version == 0) {
      // Without a version tag: the walk found the table in step.
      return lock;
    }
    lock.reset();
    std::vector<py::object> held;
    for (std::size_t k : to_convert) {
      held.push_back(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(incoming[k].payload)));
      incoming[k].row = to_row(held.back());
    }
    lock = std::make_unique<Lock>(mu_);
    if (dict_version(store_.ptr()) != version || (version == 0 && PyDict_Size(store_.ptr()) != n)) continue;
    {
      std::vector<const mem::Row*> rows;
      for (std::size_t k : to_convert) rows.push_back(&*incoming[k].row);
      table_.reserve(rows);
    }
    for (std::size_t k : to_convert) Py_INCREF(static_cast<PyObject*>(incoming[k].payload));
    // Entries kept as they were move over with their reference.
    std::vector<void*> dropped = table_.replace_all(std::move(incoming));
    // Changed from outside: an index kept in step by this engine's writes may
    // miss those changes, so it narrows nothing until it is rebuilt. So are
    // chunks the dict already held when it was first read: no write of this
    // engine put them into the index.
    if (!force && (synced_once_ || !to_convert.empty())) index_trusted_ = false;
    version_ = version;
    synced_once_ = true;
    lock.reset();
    release(dropped);
    lock = std::make_unique<Lock>(mu_);
    if (dict_version(store_.ptr()) == version) return lock;
  }
  throw py::value_error("The chunk store kept changing while it was being read.");
}

std::size_t Engine::size() {
  auto lock = synced();
  return table_.size();
}

void Engine::refresh(IndexState* index) {
  auto lock = synced(true);
  if (!index) return;
  index_trusted_ = true;
  Lock ilock(index->mu);
  index->eq.clear();
  for (std::uint32_t p : table_.positions()) index->eq.index(table_.at(p).row.id.text(), table_.at(p).row);
}

// --- holders ---------------------------------------------------------------------------

namespace {

struct EngineHolder {
  std::shared_ptr<Engine> engine;
};

void register_holder() {
  static bool done = false;
  if (done) return;
  done = true;
  py::module_ m = py::module_::import("vorn_datastore.data_store.in_memory.query");
  py::class_<EngineHolder>(m, "_ChunkEngine", "Native mirror of a chunk dictionary.");
}
}  // namespace

py::object prepared_batch() {
  static bool done = false;
  if (!done) {
    done = true;
    py::module_ m = py::module_::import("vorn_datastore.data_store.in_memory.query");
    py::class_<PreparedBatch>(m, "_PreparedChunks", "Chunks converted ahead of a write.");
  }
  return py::cast(PreparedBatch{});
}

PreparedBatch& prepared_of(py::handle holder) { return holder.cast<PreparedBatch&>(); }

py::object engine_holder(std::shared_ptr<Engine> engine) {
  register_holder();
  return py::cast(EngineHolder{std::move(engine)});
}

std::shared_ptr<Engine> engine_of(py::handle owner) {
  py::object store = owner.attr(pyrt::name<"store">());
  py::object holder = py::getattr(owner, pyrt::name<"_engine">(), py::none());
  if (!holder.is_none()) {
    auto& h = holder.cast<EngineHolder&>();
    if (h.engine->store().ptr() == store.ptr()) return h.engine;
  }
  std::shared_ptr<Engine> engine = Engine::of(store);
  py::setattr(owner, "_engine", engine_holder(engine));
  return engine;
}

}  // namespace vorn::datastore::in_memory
