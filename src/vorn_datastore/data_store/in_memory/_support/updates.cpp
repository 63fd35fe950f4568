// The engine's updates (engine.hpp): the in-step checks of an update's rows
// on the scan pool, replacing the stored chunks by their updated records, and
// the records made directly (or the stored chunk taken in place).
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine_parts.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <structmember.h>

#include "pyrt/compat.hpp"
#include "core/in_memory/parallel.hpp"

namespace vorn::datastore::in_memory {

namespace {

// Whether the list holds exactly the row's values: floats whose float32
// values are the row's, bit for bit. Reads the list and its items and calls
// nothing (so a scan thread may run it while the caller holds the
// interpreter's lock and waits); an item of another type answers false.
bool same_values(PyObject* list, std::span<const float> values) {
  PyObject* const* items = pyrt::compat::list_items(list);
  for (std::size_t j = 0; j < values.size(); ++j) {
    PyObject* x = items[j];
    if (!PyFloat_CheckExact(x)) return false;
    const float f = static_cast<float>(PyFloat_AS_DOUBLE(x));
    if (std::memcmp(&f, &values[j], sizeof f) != 0) return false;
  }
  return true;
}

// The checks of kParallelChecks records or more are split over the scan
// threads. Those made while the records are made take at most kAheadParts
// of the pool's threads, in blocks of kChecksPerBlock chunks, so that the
// update, once its records are made, takes what the threads have not
// reached (a thread woken late on a busy machine holds the update up by one
// block at most).

// A text key of a dict is `name` (an interned text) when it is that object
// or an exact ASCII text with the same characters. Reads only.
bool key_is(PyObject* key, PyObject* name, std::string_view text) {
  if (key == name) return true;
  if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) return false;
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) == text.size() &&
         std::memcmp(PyUnicode_DATA(key), text.data(), text.size()) == 0;
}

// The value under the text key `text` of an exact dict, read without any
// call into the interpreter (nullptr: none found).
PyObject* read_member(PyObject* dict, PyObject* name, std::string_view text) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (key_is(k, name, text)) return v;
  return nullptr;
}
}  // namespace

struct CheckBlocks {
  CheckBlocks(std::size_t chunks, std::function<void(std::size_t, std::size_t)> check)
      : chunks(chunks), count((chunks + kChecksPerBlock - 1) / kChecksPerBlock), check(std::move(check)) {}
  const std::size_t chunks, count;
  const std::function<void(std::size_t, std::size_t)> check;  // checks the chunks [begin, end)
  std::atomic<std::size_t> next{0};                           // the next block to take
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;  // blocks checked, guarded by mu

  // Checks blocks until none is left to take.
  void take() {
    std::size_t taken = 0;
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < count; ++taken) {
      try {
        check(b * kChecksPerBlock, std::min(chunks, (b + 1) * kChecksPerBlock));
      } catch (...) {
        // Checks not made are left unknown: the write makes them itself.
      }
    }
    if (taken == 0) return;
    std::lock_guard<std::mutex> hold(mu);
    done += taken;
    if (done == count) finished.notify_all();
  }
};

void UpdateChecks::join() {
  if (!blocks) return;
  blocks->take();
  std::unique_lock<std::mutex> hold(blocks->mu);
  blocks->finished.wait(hold, [&] { return blocks->done == blocks->count; });
  hold.unlock();
  blocks.reset();
}

std::unique_ptr<UpdateChecks> Engine::start_update_checks(py::handle chunks) {
  PyObject* list = chunks.ptr();
  if (!PyList_CheckExact(list)) return nullptr;
  const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  if (n < kParallelChecks) return nullptr;
  auto checks = std::make_unique<UpdateChecks>();
  // Taken only when free: waiting would let other threads run Python code.
  checks->lock = std::unique_lock<EngineMutex>(mu_, std::try_to_lock);
  if (!checks->lock.owns_lock()) return nullptr;
  const std::uint64_t version = dict_version(store_.ptr());
  if (!synced_once_ || version == 0 || version != version_) return nullptr;
  checks->dict_version = version;
  checks->table_changes = table_.changes();
  checks->sources.assign(&PyList_GET_ITEM(list, 0), &PyList_GET_ITEM(list, 0) + n);
  checks->positions.assign(n, UpdateChecks::kUnknown);
  checks->vectors.assign(n, nullptr);
  checks->same.assign(n, 0);
  // What the thread needs of the interpreter, read here.
  auto* chunk_type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  PyObject* id_name = pyrt::name<"id">().ptr();
  PyObject* metadata_name = pyrt::name<"metadata">().ptr();
  PyObject* vector_name = pyrt::name<"vector">().ptr();
  // Where a chunk record keeps its field dict (the same place in every
  // record of the class), found from the first one.
  std::optional<std::ptrdiff_t> dict_at;
  for (PyObject* chunk : checks->sources) {
    if (Py_TYPE(chunk) != chunk_type) continue;
    if (PyObject** slot = pyrt::compat::instance_dict_slot(chunk))
      dict_at = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(chunk);
    break;
  }
  if (!dict_at) return nullptr;
  UpdateChecks* c = checks.get();
  auto check_range = [this, c, chunk_type, offset = *dict_at, id_name, metadata_name, vector_name](std::size_t begin,
                                                                                                   std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PyObject* chunk = c->sources[i];
      if (Py_TYPE(chunk) != chunk_type) continue;
      // A record whose attributes are not (yet) kept in a dict has none there.
      PyObject* fields = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(chunk) + offset);
      if (!fields || reinterpret_cast<std::uintptr_t>(fields) % alignof(PyObject) != 0 || !PyDict_CheckExact(fields))
        continue;
      PyObject* id = read_member(fields, id_name, "id");
      if (!id || !PyUnicode_CheckExact(id) || !PyUnicode_IS_COMPACT_ASCII(id)) continue;
      const std::optional<std::uint32_t> position = table_.position_of(
          std::string_view(static_cast<const char*>(PyUnicode_DATA(id)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(id))));
      c->positions[i] = position ? static_cast<std::int64_t>(*position) : UpdateChecks::kNotStored;
      if (!position) continue;
      PyObject* metadata = read_member(fields, metadata_name, "metadata");
      if (!metadata || !PyDict_CheckExact(metadata)) continue;
      PyObject* vector = read_member(metadata, vector_name, "vector");
      if (!vector || !PyList_CheckExact(vector)) continue;
      const mem::Row& row = table_.at(*position).row;
      if (row.vector.state != mem::StoredVector::State::Ok) continue;
      const std::span<const float> values = table_.vector_of(row);
      c->vectors[i] = vector;
      c->same[i] = static_cast<std::size_t>(PyList_GET_SIZE(vector)) == values.size() && same_values(vector, values);
    }
  };
  auto blocks = std::make_shared<CheckBlocks>(n, check_range);
  const std::size_t parts = std::min(mem::parts_for(n, kChecksPerPart), kAheadParts);
  // The pool busy (another job, or the last one's threads not all back):
  // the checks are made at the write.
  if (!mem::start_parts(parts, [blocks](std::size_t) { blocks->take(); }, [](std::exception_ptr) {})) return nullptr;
  checks->blocks = std::move(blocks);
  return checks;
}

namespace {

bool still_taken(const UpdatedRecord& item);
void write_taken(UpdatedRecord& item, const UpdatePayload& payload, std::vector<void*>& dropped);
}  // namespace

std::size_t Engine::replace_updated(std::vector<UpdatedRecord>& items, const UpdatePayload& payload,
                                   IndexState* index, UpdateChecks* checks) {
  // The payload's members and content, converted once for every row changed in place.
  std::vector<std::pair<std::string, mem::Datum>> members;
  std::optional<mem::Datum> content;
  std::uint32_t content_length = 0;
  if (payload.in_place) {
    if (!payload.metadata.is_none()) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(payload.metadata.ptr(), &pos, &k, &v)) members.emplace_back(utf8(k), to_datum(v));
    }
    if (!payload.content.is_none()) {
      content = to_datum(payload.content);
      if (content->is_text()) content_length = static_cast<std::uint32_t>(mem::code_point_count(content->text()));
    }
  }
  const std::size_t n = items.size();
  // Checks made ahead stand when they were made on these chunks and nothing
  // changed since (no Python code ran: the dict and the table are as seen).
  bool checked_ahead = false;
  if (checks) {
    checks->join();
    checked_ahead = checks->lock.owns_lock() && dict_version(store_.ptr()) == checks->dict_version &&
                    table_.changes() == checks->table_changes && checks->sources.size() == n;
    for (std::size_t i = 0; checked_ahead && i < n; ++i)
      checked_ahead = items[i].source.ptr() == checks->sources[i] && items[i].id;
    if (!checked_ahead) checks->end();
  }
  std::vector<std::string> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (checked_ahead && checks->positions[i] != UpdateChecks::kUnknown) continue;  // found ahead
    if (!items[i].id) items[i].id = chunk_id(items[i].record);
    ids[i] = utf8(items[i].id);
  }
  // Rows converted in full, with the record's versions read before each was converted.
  std::vector<std::optional<mem::Row>> rows(n);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps(n);
  std::vector<char> convert(n, 0);
  std::vector<std::optional<std::uint32_t>> positions(n);
  std::vector<void*> dropped;
  std::size_t written = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 32) throw py::value_error("The chunk store kept changing while it was being read.");
    // Python code may run while converting: no lock held. Rows found out of
    // step below are converted on the next turn, and the others checked again.
    const bool ahead = attempt == 0 && checked_ahead;  // the engine's lock is then held already
    // The records of the items taken in place that are converted are all
    // made before any conversion runs Python code (they read the chunks as
    // they are now).
    for (std::size_t i = 0; i < n; ++i)
      if (convert[i] && !rows[i]) materialize_record(items[i], payload);
    for (std::size_t i = 0; i < n; ++i) {
      if (!convert[i] || rows[i]) continue;
      const auto versions = record_versions(items[i].record);
      stamps[i] = versions;
      rows[i] = to_row(items[i].record, items[i].id);
    }
    std::unique_ptr<Lock> lock;
    if (!ahead) lock = synced();
    bool ready = true;
    // Each row is checked against its record on the scan threads when they
    // are many: the checks read the table and the records' objects and call
    // nothing, and no Python code runs meanwhile (this thread holds the
    // interpreter and waits).
    std::vector<char> out_of_step(n, 0);
    auto check_range = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::optional<bool> same;
        // A position found ahead is taken when it holds the chunk listed (a
        // chunk not found was not stored); any other is looked up again.
        const std::int64_t found = ahead ? checks->positions[i] : UpdateChecks::kUnknown;
        if (found >= 0 && table_.at(static_cast<std::uint32_t>(found)).payload != items[i].source.ptr()) {
          positions[i] = table_.position_of(utf8(items[i].id));
        } else if (found != UpdateChecks::kUnknown) {
          positions[i] = checks->positions[i] == UpdateChecks::kNotStored
                             ? std::nullopt
                             : std::optional<std::uint32_t>(static_cast<std::uint32_t>(checks->positions[i]));
          if (items[i].vector && checks->vectors[i] == items[i].vector) same = checks->same[i] != 0;
        } else {
          positions[i] = table_.position_of(ids[i]);
        }
        if (positions[i] && !rows[i] && !updates_in_place(items[i], *positions[i], same)) out_of_step[i] = 1;
      }
    };
    if (n >= kParallelChecks && !ahead) {
      const std::size_t parts = mem::parts_for(n, kChecksPerPart);
      mem::run_parts(parts, [&](std::size_t part) { check_range(n * part / parts, n * (part + 1) / parts); });
    } else {
      check_range(0, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!out_of_step[i]) continue;
      convert[i] = 1;
      ready = false;
    }
    if (!ready) {
      if (ahead) {
        checks->end();  // Python code runs from here on
        for (std::size_t i = 0; i < n; ++i)
          if (ids[i].empty()) ids[i] = utf8(items[i].id);
      }
      continue;
    }
    {
      std::vector<const mem::Row*> converted;
      for (std::size_t i = 0; i < n; ++i)
        if (rows[i] && positions[i]) converted.push_back(&*rows[i]);
      table_.reserve(converted);
    }
    std::vector<std::uint32_t> to_index;
    bool index_reads_payload = false;
    if (index) {
      Lock ilock(index->mu);
      for (const std::string& field : index->eq.fields()) {
        const mem::FieldPath path(field);
        auto sets = [&](std::string_view key) {
          for (const auto& member : members)
            if (member.first == key) return true;
          return false;
        };
        switch (path.kind()) {
          case mem::FieldPath::Kind::Id: break;
          case mem::FieldPath::Kind::Content: index_reads_payload |= content.has_value(); break;
          case mem::FieldPath::Kind::Score: index_reads_payload = true; break;
          case mem::FieldPath::Kind::Nested:
            index_reads_payload |= path.segments().empty() || sets(path.segments()[0]);
            break;
          case mem::FieldPath::Kind::TopLevel: index_reads_payload |= sets(path.text()); break;
        }
      }
    }
    // The items taken in place, checked again with nothing to run from here
    // to their write (other threads may have run while the index's lock was
    // awaited): one something else now holds is given its own record, made
    // from what was read (its source's metadata as read, when that is what it
    // merges into); one whose source's metadata changed since is converted in
    // full on another turn.
    bool taken_in_step = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!positions[i] || !items[i].reuse || rows[i] || still_taken(items[i])) continue;
      if (items[i].merged || dict_version(items[i].metadata) == items[i].record_versions[1]) {
        CollectorPause pause;  // (no collection, so no Python code, under the lock)
        materialize_record(items[i], payload);
      } else {
        convert[i] = 1;
        taken_in_step = false;
      }
    }
    if (!taken_in_step) {
      if (ahead) {
        checks->end();
        for (std::size_t i = 0; i < n; ++i)
          if (ids[i].empty()) ids[i] = utf8(items[i].id);
      }
      continue;
    }
    std::vector<std::pair<std::string_view, mem::Datum>> set;
    for (std::size_t i = 0; i < n; ++i) {
      if (!positions[i]) {  // removed meanwhile: not written back
        if (rows[i]) table_.discard(*rows[i]);
        continue;
      }
      const std::uint32_t position = *positions[i];
      if (items[i].reuse && !rows[i]) {
        // The stored chunk becomes its updated record: the dict keeps it,
        // the table keeps it and its row is changed in place.
        write_taken(items[i], payload, dropped);
        set.clear();
        for (const auto& [key, value] : members) set.emplace_back(key, value);
        table_.update_at(position, set, content ? &*content : nullptr, content_length, items[i].source.ptr());
        table_.set_stamp(position, dict_version(items[i].fields), dict_version(items[i].metadata));
        if (index_reads_payload) to_index.push_back(position);
        ++written;
        continue;
      }
      PyObject* record = items[i].record.ptr();
      if (PyDict_SetItem(store_.ptr(), items[i].id.ptr(), record) < 0) throw py::error_already_set();
      Py_INCREF(record);
      void* old;
      if (rows[i]) {
        old = table_.put_at(position, std::move(*rows[i]), record);
        table_.set_stamp(position, stamps[i].first, stamps[i].second);
        to_index.push_back(position);
      } else {
        set.clear();
        for (const auto& [key, value] : members) set.emplace_back(key, value);
        old = table_.update_at(position, set, content ? &*content : nullptr, content_length, record);
        table_.set_stamp(position, items[i].record_versions[0], items[i].record_versions[1]);
        if (index_reads_payload) to_index.push_back(position);
      }
      if (old) dropped.push_back(old);
      ++written;
    }
    mark_synced();
    if (index && !to_index.empty()) {
      Lock ilock(index->mu);
      for (std::uint32_t position : to_index) {
        const mem::Row& row = table_.at(position).row;
        index->eq.index(row.id.text(), row);
      }
    }
    if (ahead) checks->end();
    break;
  }
  release(dropped);
  return written;
}

bool Engine::updates_in_place(const UpdatedRecord& item, std::uint32_t position, std::optional<bool> checked) const {
  const mem::ChunkTable::Entry& entry = table_.at(position);
  if (!item.in_place || entry.payload != item.source.ptr()) return false;
  const auto [fields_version, metadata_version] = table_.stamp(position);
  if (fields_version != item.source_versions[0] || metadata_version != item.source_versions[1]) return false;
  // The record's dicts as they were made (then their members, the
  // embedding's list included, are still those seen).
  if (dict_version(item.fields) != item.record_versions[0] || dict_version(item.metadata) != item.record_versions[1])
    return false;
  const mem::Row& row = entry.row;
  if (row.metadata.kind() != mem::Datum::Kind::Map) return false;
  if (!item.vector || !PyList_CheckExact(item.vector)) return row.vector.state == mem::StoredVector::State::None;
  // The embedding's list can change in place: its values are compared with the row's.
  if (row.vector.state != mem::StoredVector::State::Ok) return false;
  if (checked) return *checked;
  const std::span<const float> values = table_.vector_of(row);
  if (static_cast<std::size_t>(PyList_GET_SIZE(item.vector)) != values.size()) return false;
  return same_values(item.vector, values);
}

// --- updated records ---------------------------------------------------------------------

namespace {

bool exact_text_keys(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  return true;
}

// The value under `key` of an exact dict (borrowed), or nullptr.
PyObject* dict_item(PyObject* dict, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(dict, key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}
}  // namespace

bool records_built_directly() {
  // Worked out once under the interpreter's lock (no static-initialisation
  // guard: Python code runs while it is worked out).
  static int known = -1;
  if (known < 0) {
    py::handle cls = vorn::core_lib::chunk_class();
    py::object post_init = py::getattr(cls, "__pydantic_post_init__", py::none());
    py::object private_attributes = py::getattr(cls, "__private_attributes__", py::dict());
    py::object config = py::getattr(cls, "model_config", py::dict());
    py::object extra = config.attr("get")("extra");
    known = post_init.is_none() && py::len(private_attributes) == 0 &&
            (extra.is_none() || !py::str(extra).equal(py::str("allow")));
  }
  return known != 0;
}

namespace {

// How a record of the chunk class is made without the generic protocols:
// allocated by the class's own allocator (what its constructor does before
// setting up the attribute values it then gives up to the field dict set
// below), and its three validation slots written where their member
// descriptors keep them. Worked out once; `direct` false when the class
// has a constructor or slots of its own kinds (then made the generic way).
struct RecordLayout {
  bool direct = false;
  Py_ssize_t fields_set_at = 0, extra_at = 0, private_at = 0;
};

const RecordLayout& record_layout() {
  static RecordLayout layout;
  static bool known = false;  // under the interpreter's lock (no Python code runs while it is worked out)
  if (known) return layout;
  known = true;
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  if (type->tp_new != PyBaseObject_Type.tp_new || !type->tp_alloc) return layout;
  auto slot_of = [type](PyObject* name) -> std::optional<Py_ssize_t> {
    PyObject* descr = pyrt::compat::type_lookup(type, name);
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return std::nullopt;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return std::nullopt;
    return member->offset;
  };
  const auto fields_set = slot_of(pyrt::name<"__pydantic_fields_set__">().ptr());
  const auto extra = slot_of(pyrt::name<"__pydantic_extra__">().ptr());
  const auto private_values = slot_of(pyrt::name<"__pydantic_private__">().ptr());
  if (!fields_set || !extra || !private_values) return layout;
  layout.fields_set_at = *fields_set;
  layout.extra_at = *extra;
  layout.private_at = *private_values;
  layout.direct = true;
  return layout;
}

void put_slot(PyObject* record, Py_ssize_t at, PyObject* value) {
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + at);
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
}

// The set of given field names of every directly made record (a copy of
// one made once: same members, same table).
PyObject* given_fields_template() {
  static PyObject* given = [] {
    PyObject* set = PySet_New(nullptr);
    if (!set || PySet_Add(set, pyrt::name<"id">().ptr()) < 0 || PySet_Add(set, pyrt::name<"content">().ptr()) < 0 ||
        PySet_Add(set, pyrt::name<"metadata">().ptr()) < 0)
      throw py::error_already_set();
    return set;
  }();
  return given;
}
}  // namespace

py::object chunk_record_with(py::handle fields, py::handle given) {
  auto* type = reinterpret_cast<PyTypeObject*>(vorn::core_lib::chunk_class().ptr());
  const RecordLayout& layout = record_layout();
  static PyObject* no_args = PyTuple_New(0);
  py::object record = py::reinterpret_steal<py::object>(layout.direct ? type->tp_alloc(type, 0)
                                                                       : type->tp_new(type, no_args, nullptr));
  if (!record) throw py::error_already_set();
  if (PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__dict__">().ptr(), fields.ptr()) < 0)
    throw py::error_already_set();
  if (layout.direct) {
    put_slot(record.ptr(), layout.fields_set_at, given.ptr());
    put_slot(record.ptr(), layout.extra_at, Py_None);
    put_slot(record.ptr(), layout.private_at, Py_None);
  } else if (PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_fields_set__">().ptr(), given.ptr()) < 0 ||
             PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_extra__">().ptr(), Py_None) < 0 ||
             PyObject_GenericSetAttr(record.ptr(), pyrt::name<"__pydantic_private__">().ptr(), Py_None) < 0) {
    throw py::error_already_set();
  }
  return record;
}

namespace {

// A record of the chunk class with these fields, as validation makes it from
// plain values (given: id, content and metadata; score left None).
py::object new_chunk_record(PyObject* id, PyObject* content, PyObject* metadata) {
  py::dict fields;
  fields[pyrt::name<"id">()] = py::handle(id);
  fields[pyrt::name<"content">()] = py::handle(content);
  fields[pyrt::name<"metadata">()] = py::handle(metadata);
  fields[pyrt::name<"score">()] = py::none();
  py::object given = py::reinterpret_steal<py::object>(PySet_New(given_fields_template()));
  if (!given) throw py::error_already_set();
  // A set of texts takes part in no cycle: the collector need not follow it
  // (as it leaves alone the dicts and tuples of atoms it finds).
  PyObject_GC_UnTrack(given.ptr());
  return chunk_record_with(fields, given);
}

// Cache hints for the records of an update, a group at a time: each pass
// asks for the next level of every record of the group (the record, its
// field dict, that dict's table, the metadata dict, its table, the values),
// so that the misses of a group overlap instead of following one another.
// Reads only what the passes before brought in; calls no Python code.

void hint_lines(const void* p, int lines) {
  for (int j = 0; j < lines; ++j) __builtin_prefetch(static_cast<const char*>(p) + 64 * j);
}

// The field dict of an exact chunk record (borrowed), or nullptr.
PyObject* record_fields(PyObject* chunk) {
  if (!exact_chunk(chunk)) return nullptr;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk);
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return nullptr;
  return *slot;
}

void hint_dict_table(PyObject* dict, int lines) {
  const void* keys = nullptr;
  const void* values = nullptr;
  pyrt::compat::dict_tables(dict, &keys, &values);
  hint_lines(keys, lines);
  if (values) hint_lines(values, 1);
}

void hint_group(PyObject* const* items, std::size_t n) {
  PyObject* fields[kHintGroup];
  PyObject* metadata[kHintGroup];
  for (std::size_t i = 0; i < n; ++i) hint_lines(items[i], 2);
  for (std::size_t i = 0; i < n; ++i) {
    fields[i] = record_fields(items[i]);
    if (fields[i]) __builtin_prefetch(fields[i]);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (fields[i]) hint_dict_table(fields[i], 3);
  for (std::size_t i = 0; i < n; ++i) {
    metadata[i] = nullptr;
    if (!fields[i]) continue;
    PyObject* m = PyDict_GetItem(fields[i], pyrt::name<"metadata">().ptr());
    if (m && PyDict_CheckExact(m)) __builtin_prefetch(metadata[i] = m);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (metadata[i]) hint_dict_table(metadata[i], 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (!metadata[i]) continue;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(metadata[i], &pos, &k, &v)) __builtin_prefetch(v);
  }
}
}  // namespace

void prefetch_records(PyObject* const* items, std::size_t n) {
  for (std::size_t start = 0; start < n; start += kHintGroup)
    hint_group(items + start, std::min(kHintGroup, n - start));
}

void release_list(py::handle list) {
  PyObject* l = list.ptr();
  if (!PyList_CheckExact(l)) return;
  // The items go last to first, as the list's own clearing lets them go,
  // each group's memory asked for before the group is let go.
  for (Py_ssize_t end = PyList_GET_SIZE(l); end > 0;) {
    // Code run by a deallocation may change the list: re-read its size.
    end = std::min(end, PyList_GET_SIZE(l));
    const Py_ssize_t start = std::max<Py_ssize_t>(0, end - static_cast<Py_ssize_t>(kHintGroup));
    PyObject** items = pyrt::compat::list_items(l);
    // (Items the list lets go of last are freed: only their groups are asked for.)
    bool frees = false;
    for (Py_ssize_t i = start; i < end && !frees; ++i) frees = Py_REFCNT(items[i]) == 1;
    if (frees) hint_group(items + start, static_cast<std::size_t>(end - start));
    for (Py_ssize_t i = end - 1; i >= start && i < PyList_GET_SIZE(l); --i) {
      items = pyrt::compat::list_items(l);
      PyObject* item = items[i];
      items[i] = Py_None;
      Py_INCREF(Py_None);
      Py_DECREF(item);
    }
    end = start;
  }
  if (PyList_SetSlice(l, 0, PyList_GET_SIZE(l), nullptr) < 0) throw py::error_already_set();
}

UpdatePayload read_update_payload(py::handle update_values) {
  UpdatePayload out;
  out.content = py::none();
  out.metadata = py::none();
  PyObject* values = update_values.ptr();
  if (!PyDict_CheckExact(values) || !records_built_directly()) return out;
  if (PyObject* content = dict_item(values, pyrt::name<"content">())) {
    if (content != Py_None && !PyUnicode_CheckExact(content)) return out;
    out.content = py::reinterpret_borrow<py::object>(content);
  }
  if (PyObject* metadata = dict_item(values, pyrt::name<"metadata">())) {
    if (metadata != Py_None) {
      if (!PyDict_CheckExact(metadata) || !exact_text_keys(metadata)) return out;
      out.metadata = py::reinterpret_borrow<py::object>(metadata);
    }
  }
  out.plain = true;
  out.in_place = out.metadata.is_none() || !dict_item(out.metadata.ptr(), pyrt::name<"vector">());
  return out;
}

namespace {

// A record updated_record() made, with what was read on the way: the
// objects it holds (borrowed from it) and the chunk's own dicts with their
// versions as they were before it was made (zeros unless both are exact
// dicts with versions).
struct MadeRecord {
  py::object record;
  PyObject* id = nullptr;
  PyObject* fields = nullptr;    // the record's field dict
  PyObject* metadata = nullptr;  // the record's metadata dict
  PyObject* source_fields = nullptr;
  PyObject* source_metadata = nullptr;
  std::pair<std::uint64_t, std::uint64_t> source_versions{0, 0};
};

MadeRecord make_updated_record(py::handle chunk, const UpdatePayload& payload) {
  MadeRecord out;
  if (!payload.plain || !exact_chunk(chunk.ptr())) return out;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk.ptr());
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return out;
  PyObject* fields = *slot;
  PyObject* id = dict_item(fields, pyrt::name<"id">());
  PyObject* own_content = dict_item(fields, pyrt::name<"content">());
  PyObject* own_metadata = dict_item(fields, pyrt::name<"metadata">());
  if (!id || !own_content || !own_metadata || !PyUnicode_CheckExact(id)) return out;
  PyObject* content = payload.content.is_none() ? own_content : payload.content.ptr();
  if (content != Py_None && !PyUnicode_CheckExact(content)) return out;
  if (PyDict_CheckExact(own_metadata)) {
    const std::uint64_t a = dict_version(fields), b = dict_version(own_metadata);
    if (a != 0 && b != 0) out.source_versions = {a, b};
    out.source_fields = fields;
    out.source_metadata = own_metadata;
  }
  py::object metadata;
  if (own_metadata == Py_None || (PyDict_CheckExact(own_metadata) && PyDict_GET_SIZE(own_metadata) == 0)) {
    metadata = py::dict();
  } else if (PyDict_CheckExact(own_metadata) && exact_text_keys(own_metadata)) {
    metadata = py::reinterpret_steal<py::object>(PyDict_Copy(own_metadata));
    if (!metadata) throw py::error_already_set();
  } else {
    return out;
  }
  if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
      PyDict_Update(metadata.ptr(), payload.metadata.ptr()) < 0)
    throw py::error_already_set();
  out.record = new_chunk_record(id, content, metadata.ptr());
  out.id = id;
  out.fields = *pyrt::compat::instance_dict_slot(out.record.ptr());
  out.metadata = metadata.ptr();  // held by the record's field dict
  return out;
}
}  // namespace

py::object updated_record(py::handle chunk, const UpdatePayload& payload) {
  return make_updated_record(chunk, payload).record;
}

py::object direct_record(py::handle id, py::handle content, py::handle metadata) {
  if (!PyUnicode_CheckExact(id.ptr()) || (!content.is_none() && !PyUnicode_CheckExact(content.ptr())) ||
      !PyDict_CheckExact(metadata.ptr()) || !exact_text_keys(metadata.ptr()) || !records_built_directly())
    return py::object();
  return new_chunk_record(id.ptr(), content.ptr(), metadata.ptr());
}

std::pair<std::uint64_t, std::uint64_t> record_versions(py::handle chunk) {
  if (!exact_chunk(chunk.ptr())) return {0, 0};
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk.ptr());
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return {0, 0};
  PyObject* metadata = dict_item(*slot, pyrt::name<"metadata">());
  if (!metadata || !PyDict_CheckExact(metadata)) return {0, 0};
  const std::uint64_t a = dict_version(*slot), b = dict_version(metadata);
  if (a == 0 || b == 0) return {0, 0};
  return {a, b};
}

namespace {

// A value no change in place can reach (what a row keeps of it stays true).
bool immutable_value(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
         PyBytes_CheckExact(v);
}

PyObject*& record_slot(PyObject* record, Py_ssize_t at) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + at);
}

// Two texts of a set's table are the same text (or the same object).
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b) ||
      PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b))
    return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
}

// Whether a record's set of given fields is one a new record could have:
// an exact set held by the record alone, its table that of the copies of
// given_fields_template() slot for slot (so it iterates, and grows, as a
// new record's does). Reads only.
bool reads_as_given(PyObject* set) {
  if (!set || Py_TYPE(set) != &PySet_Type || Py_REFCNT(set) != 1) return false;
  auto* a = reinterpret_cast<PySetObject*>(set);
  auto* b = reinterpret_cast<PySetObject*>(given_fields_template());
  if (a->mask != b->mask || a->used != b->used || a->fill != b->fill || a->fill != a->used) return false;
  for (Py_ssize_t j = 0; j <= a->mask; ++j) {
    PyObject* x = a->table[j].key;
    PyObject* y = b->table[j].key;
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (a->table[j].hash != b->table[j].hash || !same_text(x, y)) return false;
  }
  return true;
}

// Whether the exact chunk record `chunk`, whose field dict is `fields`, can
// become its own updated record with no one able to tell it from a new one:
// held by exactly `holds` references (those its caller knows of), no weak
// reference to it, its field dict held by it alone and holding just a new
// record's fields in a new record's order, its extra and private values None.
// Reads only.
bool may_take_in_place(PyObject* chunk, PyObject* fields, std::size_t holds) {
  if (holds == 0 || static_cast<std::size_t>(Py_REFCNT(chunk)) != holds) return false;
  const RecordLayout& layout = record_layout();
  if (!layout.direct) return false;
  const Py_ssize_t weak_at = Py_TYPE(chunk)->tp_weaklistoffset;
  if (weak_at < 0 || (weak_at > 0 && record_slot(chunk, weak_at))) return false;
  if (Py_REFCNT(fields) != 1 || PyDict_GET_SIZE(fields) != 4) return false;
  const std::pair<PyObject*, std::string_view> order[4] = {{pyrt::name<"id">().ptr(), "id"},
                                                           {pyrt::name<"content">().ptr(), "content"},
                                                           {pyrt::name<"metadata">().ptr(), "metadata"},
                                                           {pyrt::name<"score">().ptr(), "score"}};
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (const auto& [name, text] : order)
    if (!PyDict_Next(fields, &pos, &k, &v) || !key_is(k, name, text)) return false;
  return record_slot(chunk, layout.extra_at) == Py_None && record_slot(chunk, layout.private_at) == Py_None;
}

// The in-place form of updated_record_of (see UpdatedRecord::reuse): false,
// `out` left as it was, when the chunk or the payload does not allow it.
bool take_in_place(UpdatedRecord& out, PyObject* chunk, const UpdatePayload& payload, std::size_t holds) {
  if (!payload.plain || !payload.in_place || !exact_chunk(chunk)) return false;
  PyObject** slot = pyrt::compat::instance_dict_slot(chunk);
  if (!slot || !*slot || !PyDict_CheckExact(*slot)) return false;
  PyObject* fields = *slot;
  if (!may_take_in_place(chunk, fields, holds)) return false;
  PyObject* id = dict_item(fields, pyrt::name<"id">());
  PyObject* own_content = dict_item(fields, pyrt::name<"content">());
  PyObject* own_metadata = dict_item(fields, pyrt::name<"metadata">());
  if (!id || !own_content || !own_metadata || !PyUnicode_CheckExact(id) || !PyDict_CheckExact(own_metadata) ||
      !exact_text_keys(own_metadata))
    return false;
  PyObject* content = payload.content.is_none() ? own_content : payload.content.ptr();
  if (content != Py_None && !PyUnicode_CheckExact(content)) return false;
  const std::uint64_t fields_version = dict_version(fields), metadata_version = dict_version(own_metadata);
  if (fields_version == 0 || metadata_version == 0) return false;
  // The source's metadata dict takes the payload's values itself when no one
  // else holds it and they replace values it has (so that writing them
  // allocates nothing): the same members in the same order as a merged copy.
  bool replaces_only = Py_REFCNT(own_metadata) == 1;
  if (replaces_only && !payload.metadata.is_none()) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (replaces_only && PyDict_Next(payload.metadata.ptr(), &at, &key, &value))
      replaces_only = dict_item(own_metadata, key) != nullptr;
  }
  // Else the merged metadata, as updated_record() merges it.
  py::object merged;
  if (!replaces_only) {
    merged = py::reinterpret_steal<py::object>(PyDict_Copy(own_metadata));
    if (!merged) throw py::error_already_set();
    if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
        PyDict_Update(merged.ptr(), payload.metadata.ptr()) < 0)
      throw py::error_already_set();
  }
  PyObject* metadata = merged ? merged.ptr() : own_metadata;
  PyObject* vector = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(metadata, &pos, &k, &v)) {
    if (immutable_value(v)) continue;
    if (!payload.metadata.is_none() && dict_item(payload.metadata.ptr(), k)) continue;  // the payload's own
    if (PyList_CheckExact(v) &&
        (k == pyrt::name<"vector">().ptr() || PyUnicode_CompareWithASCIIString(k, "vector") == 0)) {
      vector = v;
      continue;
    }
    return false;
  }
  const std::uint64_t merged_version = dict_version(metadata);
  if (merged_version == 0) return false;
  if (!reads_as_given(record_slot(chunk, record_layout().fields_set_at))) {
    out.given = py::reinterpret_steal<py::object>(PySet_New(given_fields_template()));
    if (!out.given) throw py::error_already_set();
    PyObject_GC_UnTrack(out.given.ptr());  // (as a new record's: see new_chunk_record)
  }
  out.id = py::reinterpret_borrow<py::object>(id);
  out.content = py::reinterpret_borrow<py::object>(content);
  out.fields = fields;
  out.metadata = metadata;
  out.merged = std::move(merged);
  out.vector = vector;
  out.source_versions[0] = out.record_versions[0] = fields_version;
  out.source_versions[1] = metadata_version;
  out.record_versions[1] = merged_version;
  out.holds = holds;
  out.in_place = true;
  out.reuse = true;
  return true;
}

// Whether an item taken in place may still be written so: nothing has taken
// a reference to its source or changed it since. Reads only.
bool still_taken(const UpdatedRecord& item) {
  PyObject* chunk = item.source.ptr();
  if (!may_take_in_place(chunk, item.fields, item.holds) || dict_version(item.fields) != item.record_versions[0])
    return false;
  if (!item.merged && (Py_REFCNT(item.metadata) != 1 || dict_version(item.metadata) != item.record_versions[1]))
    return false;
  return item.given || reads_as_given(record_slot(chunk, record_layout().fields_set_at));
}

// Makes the source of an item taken in place its updated record: its
// content, merged metadata and no score set in its field dict (values
// replaced, so their order stays a new record's) and, when it must, a new
// set of given fields. What it let go of is kept in `dropped`, to be let go
// once the locks are released. Replaces existing members only: allocates
// nothing and runs no Python code.
void write_taken(UpdatedRecord& item, const UpdatePayload& payload, std::vector<void*>& dropped) {
  auto replace = [&](PyObject* dict, PyObject* name, PyObject* value) {
    PyObject* old = PyDict_GetItem(dict, name);
    if (old == value) return;
    if (old) {
      Py_INCREF(old);
      dropped.push_back(old);
    }
    if (PyDict_SetItem(dict, name, value) < 0) throw py::error_already_set();
  };
  if (!item.merged && !payload.metadata.is_none()) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(payload.metadata.ptr(), &pos, &k, &v)) replace(item.metadata, k, v);
  }
  PyObject* fields = item.fields;
  replace(fields, pyrt::name<"content">().ptr(), item.content.ptr());
  if (item.merged) replace(fields, pyrt::name<"metadata">().ptr(), item.merged.ptr());
  replace(fields, pyrt::name<"score">().ptr(), Py_None);
  if (item.given) {
    PyObject*& slot = record_slot(item.source.ptr(), record_layout().fields_set_at);
    if (slot) dropped.push_back(slot);
    slot = item.given.release().ptr();
  }
}
}  // namespace

void materialize_record(UpdatedRecord& item, const UpdatePayload& payload) {
  if (!item.reuse) return;
  if (!item.merged) {
    item.merged = py::reinterpret_steal<py::object>(PyDict_Copy(item.metadata));
    if (!item.merged) throw py::error_already_set();
    if (!payload.metadata.is_none() && PyDict_GET_SIZE(payload.metadata.ptr()) > 0 &&
        PyDict_Update(item.merged.ptr(), payload.metadata.ptr()) < 0)
      throw py::error_already_set();
    item.metadata = item.merged.ptr();
    item.record_versions[1] = dict_version(item.metadata);
  }
  item.record = new_chunk_record(item.id.ptr(), item.content.ptr(), item.merged.ptr());
  item.fields = *pyrt::compat::instance_dict_slot(item.record.ptr());
  item.record_versions[0] = dict_version(item.fields);
  item.reuse = false;
  item.given = py::object();
}

UpdatedRecord updated_record_of(py::handle chunk, const UpdatePayload& payload, std::size_t holds) {
  UpdatedRecord out;
  out.source = py::reinterpret_borrow<py::object>(chunk);
  if (holds > 0 && take_in_place(out, chunk.ptr(), payload, holds)) return out;
  MadeRecord made = make_updated_record(chunk, payload);
  if (!made.record) return out;
  out.record = std::move(made.record);
  out.id = py::reinterpret_borrow<py::object>(made.id);
  const auto before = made.source_versions;
  if (!payload.in_place || before.first == 0) return out;
  // The chunk's dicts as they were before the record was made.
  if (dict_version(made.source_fields) != before.first || dict_version(made.source_metadata) != before.second)
    return out;
  PyObject* vector = nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(made.metadata, &pos, &k, &v)) {
    if (immutable_value(v)) continue;
    if (!payload.metadata.is_none() && dict_item(payload.metadata.ptr(), k)) continue;  // the payload's own
    if (PyList_CheckExact(v) &&
        (k == pyrt::name<"vector">().ptr() || PyUnicode_CompareWithASCIIString(k, "vector") == 0)) {
      vector = v;  // (any other value under "vector" counts as none)
      continue;
    }
    return out;
  }
  const std::uint64_t fields_version = dict_version(made.fields), metadata_version = dict_version(made.metadata);
  if (fields_version == 0 || metadata_version == 0) return out;
  out.fields = made.fields;
  out.metadata = made.metadata;
  out.vector = vector;
  out.source_versions[0] = before.first;
  out.source_versions[1] = before.second;
  out.record_versions[0] = fields_version;
  out.record_versions[1] = metadata_version;
  out.in_place = true;
  return out;
}

}  // namespace vorn::datastore::in_memory
