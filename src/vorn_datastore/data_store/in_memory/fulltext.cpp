// vorn_datastore.data_store.in_memory.fulltext: the in-memory full-text
// capability. Its hooks read and write the shared chunk dictionary through
// the native engine; an update computes the new records (on a worker thread
// when they are many) and writes them in one step, skipping ids deleted
// meanwhile.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "pyrt/exported.hpp"
#include "pyrt/compat.hpp"
#include "core/in_memory/tuning.hpp"
#include "vorn_datastore/core/capabilities/_support/at_once.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/observability/tracing.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/hooks.hpp"
#include "vorn_datastore/data_store/in_memory/_support/placement.hpp"
#include "vorn_datastore/data_store/in_memory/in_place.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/utils/batching.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::in_memory;

namespace {

using vorn::datastore::handles::base_BaseFulltextCapability;
using vorn::datastore::handles::base_DataStoreCapability;
using vorn::datastore::handles::core_asyncify;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::asyncio_sleep;

py::handle update_run;    // the worker-thread body of an update, made once
using vorn::core::in_memory::kRecordGroup;  // records asked for ahead at once
py::handle listing_body;  // the worker-thread body of a large filtered read
py::handle found_listing_body;  // the same, from the rows a scan on the loop found

void init(py::object self, py::object store, py::object encryption, py::object default_batch_size,
          py::object index) {
  base_DataStoreCapability().attr("__init__")(self, py::arg("encryption") = encryption,
                                              py::arg("default_batch_size") = default_batch_size);
  init_state(self, store, index);
}

pyrt::Task create(py::object self, py::object chunks, py::kwargs) {
  pyrt::Held<py::list> all = py::list(chunks);
  const std::size_t n = py::len(all);
  if (write_runs_inline(n)) {
    engine_of(self)->put(all, index_of(self).get());
    co_return py::none();
  }
  // Many chunks: converted in slices, then written in slices, the loop
  // running between them. A create stopped between two slices of its write
  // (cancelled) puts back what the earlier ones wrote: it writes nothing.
  pyrt::Held<> batch = prepared_batch();
  for (int turn = 0; turn < kTurnsBetweenSlices; ++turn) {  // apart from the caller's work before
    py::object pause = asyncio_sleep()(0);
    co_await pyrt::await_(std::move(pause));
  }
  for (std::size_t start = 0; start < n; start += kSliceChunks) {
    prepared_of(batch).add(all[py::slice(start, std::min(n, start + kSliceChunks), 1)]);
    for (int turn = 0; turn < kTurnsBetweenSlices; ++turn) {
      py::object pause = asyncio_sleep()(0);
      co_await pyrt::await_(std::move(pause));
    }
  }
  prepared_of(batch).slab.reset();  // the rows keep what they use of it
  prepared_of(batch).engine = engine_of(self);
  try {
    for (std::size_t start = 0; start < n; start += kCommitChunks) {
      for (int turn = 0; start > 0 && turn < kTurnsBetweenSlices; ++turn) {
        py::object pause = asyncio_sleep()(0);
        co_await pyrt::await_(std::move(pause));
      }
      prepared_of(batch).engine->put_prepared_slice(prepared_of(batch), kCommitChunks, index_of(self).get());
    }
  } catch (...) {  // cancelled, or a slice failed
    prepared_of(batch).engine->undo_prepared(prepared_of(batch), index_of(self).get());
    throw;
  }
  co_return py::none();
}

// A listing (inline, or the body of a worker job).
py::list listing(py::object self, py::object normalized, py::object options) {
  auto index = index_of(self);
  return engine_of(self)->list(make_query(normalized, options), index.get());
}

// A listing on a worker thread from what a scan on the loop found.
py::list found_listing(py::object self, py::capsule found, py::object normalized, py::object options) {
  auto index = index_of(self);
  return engine_of(self)->list_found(make_query(normalized, options), index.get(), *found.get_pointer<Engine::Found>());
}

pyrt::Task retrieve(py::object self, py::object filters, py::object options, py::kwargs) {
  pyrt::Held<> normalized = normalize_filters(self, filters);
  if (normalized.is_none()) co_return listing(self, normalized, options);
  pyrt::Held<> rows_found = py::none();  // what a scan on the loop found, when too many to list there
  {
    // A filtered scan of many rows runs on a worker thread: the loop runs meanwhile.
    Query query = make_query(normalized, options);
    std::shared_ptr<Engine> engine = engine_of(self);
    const std::size_t rows = engine->rows_to_read(query);
    if (scan_runs_inline(rows)) co_return engine->list(query, index_of(self).get());
    if (column_scan_runs_inline(rows) && engine->scans_columns(query)) {
      // The worker then lists the rows this scan found, unless a write
      // changes the table before it runs.
      auto kept = std::make_unique<Engine::Found>();
      if (std::optional<py::list> found =
              engine->list_at_most(query, index_of(self).get(), kInlineRows, kInlineOrderedRows, kept.get()))
        co_return std::move(*found);
      rows_found = py::capsule(kept.get(), [](void* p) { delete static_cast<Engine::Found*>(p); });
      kept.release();  // the capsule owns it
    }
  }
  pyrt::Held<> body = rows_found.is_none()
                          ? functools_partial()(listing_body, self, normalized, options)
                          : functools_partial()(found_listing_body, self, rows_found, normalized, options);
  py::object run = core_asyncify()(body)();
  pyrt::Held<> found = co_await pyrt::await_(std::move(run));
  co_return found;
}

// The steps of a public retrieve that one served at once stands in for: the
// class's own (held, so that one replaced on the class is seen) and none on
// the instance.
constexpr const char* kRetrieveSteps[] = {"retrieve",       "_retrieve",       "_normalize_filters",
                                          "_decrypt_chunks", "_run_observed_operation", "query_features",
                                          "_query_features"};
constexpr std::size_t kRetrieveStepCount = sizeof(kRetrieveSteps) / sizeof(kRetrieveSteps[0]);
PyObject* retrieve_step_names[kRetrieveStepCount];
PyObject* own_retrieve_steps[kRetrieveStepCount];

PyObject* instance_field(PyObject* obj, PyObject* name) {
  PyObject** dict = pyrt::compat::instance_dict_slot(obj);
  if (!dict || !*dict || !PyDict_CheckExact(*dict)) return nullptr;
  PyObject* found = PyDict_GetItemWithError(*dict, name);
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// A retrieve of one id (an `eq` clause on "id" with a text, no options)
// served at once: the capability's own steps, no encryption and no tracer
// that records, so that the traced call would list the same chunk from the
// store's id lookup with nothing else done.
std::optional<py::object> retrieve_at_once(py::handle self, py::handle filters, py::handle options,
                                           py::handle kwargs) {
  if (!options.is_none() || (kwargs && PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) != 0) ||
      Py_TYPE(filters.ptr()) != reinterpret_cast<PyTypeObject*>(vorn::datastore::handles::schema_FilterClause().ptr()))
    return std::nullopt;
  static py::handle eq = py::object(vorn::datastore::handles::schema_FilterOperator().attr("EQ")).release();
  PyObject* key = instance_field(filters.ptr(), pyrt::name<"key">().ptr());
  PyObject* op = instance_field(filters.ptr(), pyrt::name<"operator">().ptr());
  PyObject* value = instance_field(filters.ptr(), pyrt::name<"value">().ptr());
  if (!key || !op || !value || op != eq.ptr() || !PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value) ||
      PyUnicode_CompareWithASCIIString(key, "id") != 0)
    return std::nullopt;
  PyTypeObject* type = Py_TYPE(self.ptr());
  for (std::size_t i = 0; i < kRetrieveStepCount; ++i) {
    if (pyrt::compat::type_lookup(type, retrieve_step_names[i]) != own_retrieve_steps[i] ||
        instance_field(self.ptr(), retrieve_step_names[i]))
      return std::nullopt;
  }
  PyObject* encryption = instance_field(self.ptr(), pyrt::name<"_encryption">().ptr());
  if (!encryption || encryption != Py_None) return std::nullopt;
  if (!vorn::datastore::capabilities::is_noop_tracer(vorn::datastore::tracing::get_tracer())) return std::nullopt;
  // One id names at most one row: the listing runs inline, as the public
  // retrieve would place it, without counting its rows first.
  Query query = make_query(filters, py::none());
  return py::object(engine_of(self)->list(query, index_of(self).get()));
}

pyrt::Task retrieve_fuzzy(py::object self, py::object query, py::object max_distance, py::object filters,
                          py::object options, py::kwargs) {
  py::object normalized = normalize_filters(self, filters);
  if (!PyUnicode_Check(query.ptr())) throw py::type_error("query must be a string.");
  const long long bound = pyrt::to_integer(max_distance, "max_distance");
  auto index = index_of(self);
  co_return engine_of(self)->fuzzy(make_query(normalized, options), index.get(), query, bound);
}

// Runs inline or on a worker thread (see placement.hpp): new records for the chunks still stored, written
// together (the dictionary and the index change in one step, or not at all).
void run_update(py::object self, py::object chunks, py::object update_values) {
  try {
    std::shared_ptr<Engine> engine = engine_of(self);
    const UpdatePayload payload = read_update_payload(update_values);
    std::vector<UpdatedRecord> updated;
    if (PyList_Check(chunks.ptr())) updated.reserve(static_cast<std::size_t>(PyList_GET_SIZE(chunks.ptr())));
    // The rows' in-step checks (reading the vector lists) run on other
    // threads while the records are made here.
    std::shared_ptr<IndexState> index = index_of(self);
    std::unique_ptr<UpdateChecks> checks = engine->start_update_checks(chunks);
    CollectorPause pause;
    auto add = [&](py::handle chunk, std::size_t holds) {
      UpdatedRecord item = updated_record_of(chunk, payload, holds);
      if (item.record || item.reuse) {
        // Made directly (nothing ran meanwhile): a chunk removed since the
        // selection is skipped by the write below, which writes only ids
        // still stored.
      } else {
        if (checks) checks->end();
        pause.resume();  // Python code runs from here on
        py::str id = chunk_id(chunk);
        if (!pyrt::contains(engine->store(), id)) return;
        item.record = pyrt::python_errors<&vorn::datastore::capabilities::create_updated_chunk>(
            py::reinterpret_borrow<py::object>(chunk), update_values, false);
      }
      updated.push_back(std::move(item));
    };
    if (PyList_CheckExact(chunks.ptr())) {
      // Read by position (the list holds each chunk once, nothing else of
      // this call does): a chunk only the store, the list and its item hold
      // is updated in place (see UpdatedRecord::reuse).
      PyObject* list = chunks.ptr();
      for (std::size_t at = 0; at < static_cast<std::size_t>(PyList_GET_SIZE(list)); ++at) {
        // The records' memory is asked for a group ahead (read only).
        if (at % kRecordGroup == 0)
          prefetch_records(&PyList_GET_ITEM(list, static_cast<Py_ssize_t>(at)),
                           std::min(kRecordGroup, static_cast<std::size_t>(PyList_GET_SIZE(list)) - at));
        add(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(at)), kStoredHolds + 2);
      }
    } else {
      for (py::handle chunk : chunks) add(chunk, 0);
    }
    pause.resume();
    if (!updated.empty()) engine->replace_updated(updated, payload, index.get(), checks.get());
    if (checks) checks->end();
    // The replaced chunks are let go here (those no one else holds are
    // freed), not after the return to the caller's loop.
    updated.clear();
    release_list(chunks);
  } catch (py::error_already_set& e) {
    log_update_failure(self, e, "fulltext store");
    throw;
  }
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs) {
  pyrt::Held<> normalized = normalize_filters(self, filters);
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    log(self, "warning", "No filters provided for update operation. No operation will be performed.");
    co_return py::none();
  }
  auto index = index_of(self);
  pyrt::Held<py::list> chunks = engine_of(self)->list(make_query(normalized, py::none()), index.get());
  pyrt::Held<> effective = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  vorn::datastore::batching::validate_batch_size(effective);
  if (update_runs_inline(py::len(chunks), update_values)) {
    run_update(self, chunks, update_values);
    co_return py::none();
  }
  pyrt::Held<> body = functools_partial()(update_run, self, chunks, update_values);
  py::object run = core_asyncify()(body)();
  co_await pyrt::await_(std::move(run));
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs) {
  delete_chunks(self, filters, options, "fulltext store");
  co_return py::none();
}

pyrt::Task clear(py::object self, py::kwargs) {
  engine_of(self)->clear(index_of(self).get());
  log(self, "info", "Cleared all records from fulltext store.");
  co_return py::none();
}

}  // namespace

namespace vorn::datastore::in_memory {

namespace {

// Which instance attributes a lookup may read from the instance's
// attribute dict: those of classes that keep the standard look-up.
using DirectReads = pyrt::compat::InstanceDictReads;

// `obj`'s attribute `name` (one of the names `reads` was checked for) from
// the instance's attribute dict, where `reads` allows that read and the dict
// has it (a borrowed reference); else null, for the standard look-up.
PyObject* read_directly(DirectReads& reads, py::handle obj, std::span<PyObject* const> names, py::handle name) {
  PyObject* found = reads.read(obj.ptr(), names, name.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// `obj`'s attribute `name`, as the standard look-up gives it.
py::object attribute(DirectReads& reads, py::handle obj, std::span<PyObject* const> names, py::handle name) {
  if (PyObject* found = read_directly(reads, obj, names, name)) return py::reinterpret_borrow<py::object>(found);
  return obj.attr(name);
}

// As attribute(), with `fallback` when there is no such attribute.
py::object attribute_or(DirectReads& reads, py::handle obj, std::span<PyObject* const> names, py::handle name,
                        py::handle fallback) {
  if (PyObject* found = read_directly(reads, obj, names, name)) return py::reinterpret_borrow<py::object>(found);
  return py::getattr(obj, name, fallback);
}

// The capability's attributes a lookup at once reads.
DirectReads capability_reads{true};
std::span<PyObject* const> capability_names() {
  static PyObject* const names[] = {pyrt::name<"_encryption">().ptr(), pyrt::name<"store">().ptr(),
                                    pyrt::name<"index">().ptr()};
  return names;
}

}  // namespace

bool counts_in_place(py::handle capability) {
  if (Py_TYPE(capability.ptr()) != reinterpret_cast<PyTypeObject*>(fulltext_capability_class().ptr())) return false;
  PyObject** dict = pyrt::compat::instance_dict_slot(capability.ptr());
  if (dict && *dict) {
    for (py::handle own : {pyrt::name<"retrieve">(), pyrt::name<"update">(), pyrt::name<"_retrieve">(),
                           pyrt::name<"_update">()}) {
      PyObject* replaced = PyDict_GetItemWithError(*dict, own.ptr());
      if (replaced) return false;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  py::object encryption =
      attribute_or(capability_reads, capability, capability_names(), pyrt::name<"_encryption">(), py::none());
  return encryption.is_none();
}

bool creates_in_place(py::handle capability) {
  PyObject** dict = pyrt::compat::instance_dict_slot(capability.ptr());
  if (!dict || !*dict) return true;
  for (py::handle own : {pyrt::name<"create">(), pyrt::name<"_create">(), pyrt::name<"_create_with_encryption">(),
                         pyrt::name<"_encrypt_chunks">(), pyrt::name<"_resolve_batch_size">()}) {
    PyObject* replaced = PyDict_GetItemWithError(*dict, own.ptr());
    if (replaced) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return true;
}

void put_in_place(py::handle capability, py::handle chunk) {
  py::list all(1);
  all[0] = chunk;
  engine_of(capability)->put(all, index_of(capability).get());
}

py::object in_place_fulltext(py::handle store, bool* has_vector) {
  if (Py_TYPE(store.ptr()) != reinterpret_cast<PyTypeObject*>(data_store_class().ptr())) return py::none();
  static DirectReads store_reads{true};
  static PyObject* const store_names[] = {pyrt::name<"_capability_handlers">().ptr()};
  py::object handlers =
      attribute_or(store_reads, store, store_names, pyrt::name<"_capability_handlers">(), py::none());
  if (!PyDict_CheckExact(handlers.ptr())) return py::none();
  static py::handle fulltext_member = py::object(vorn::datastore::handles::base_CapabilityType().attr("FULLTEXT")).release();
  PyObject* found = PyDict_GetItemWithError(handlers.ptr(), fulltext_member.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  py::object capability = py::reinterpret_borrow<py::object>(found);
  if (!counts_in_place(capability)) return py::none();
  if (has_vector) {
    // The registered capabilities are the keys of this table.
    static py::handle vector_member = py::object(vorn::datastore::handles::base_CapabilityType().attr("VECTOR")).release();
    const int held = PyDict_Contains(handlers.ptr(), vector_member.ptr());
    if (held < 0) throw py::error_already_set();
    *has_vector = held != 0;
  }
  return capability;
}

namespace {

// The engine a lookup through an owner reached, for the last few owners: used
// again while it is alive and still the engine of the chunks its capability
// holds (an engine holds its chunks, so the address compared is theirs).
// Everything else a lookup stands on is read from the live objects on every
// call: an attribute written in place (the store swapped, a step replaced,
// encryption turned on) leaves no version tag that every release moves.
struct Serving {
  PyObject* owner = nullptr;  // compared by address, never touched
  std::weak_ptr<Engine> engine;
};
using vorn::core::in_memory::kServingSlots;
Serving serving_slots[kServingSlots];  // guarded by the interpreter lock
std::size_t next_serving_slot = 0;

std::shared_ptr<Engine> serving_engine(py::handle owner, py::handle capability) {
  py::object chunks = attribute(capability_reads, capability, capability_names(), pyrt::name<"store">());
  for (const Serving& memo : serving_slots) {
    if (memo.owner != owner.ptr()) continue;
    std::shared_ptr<Engine> engine = memo.engine.lock();
    if (engine && engine->store().ptr() == chunks.ptr()) return engine;
    break;
  }
  std::shared_ptr<Engine> engine = engine_of(capability);
  std::size_t slot = next_serving_slot;
  for (std::size_t i = 0; i < kServingSlots; ++i)
    if (serving_slots[i].owner == owner.ptr()) slot = i;
  if (slot == next_serving_slot) next_serving_slot = (next_serving_slot + 1) % kServingSlots;
  serving_slots[slot] = Serving{owner.ptr(), engine};
  return engine;
}

}  // namespace

namespace {

// Where the interpreter moves an instance dict's version tag on every write
// to it (3.11 and 3.12: once the dict is made, every attribute write goes
// through it), the reads of a lookup are remembered per owner with the tags
// they stood on: the owner's, the store's and the capability's attribute
// dicts, the store's table of capabilities and their classes' version tags.
// While all of them are unchanged, each read would find what it found then
// (each object named is held by the dict it was read from, so none of them
// can have gone meanwhile). 3.13 writes an attribute held inline without
// moving the tag, and later releases keep none: there every lookup reads
// afresh.
#if PY_VERSION_HEX < 0x030D0000
constexpr bool kRemembersReads = true;
#else
constexpr bool kRemembersReads = false;
#endif

// An object's attribute dict (or a dict itself) as a lookup read it.
struct SeenDict {
  PyObject* obj = nullptr;  // compared by address; touched only while what holds it is unchanged
  PyObject* dict = nullptr;
  std::uint64_t version = 0;
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;

  static bool tagged(PyTypeObject* t) { return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag != 0; }
  // An instance: its class and attribute dict. False when either keeps no tag.
  bool record_instance(PyObject* o) {
    obj = o;
    type = Py_TYPE(o);
    if (!tagged(type)) return false;
    tag = type->tp_version_tag;
    PyObject** slot = pyrt::compat::instance_dict_slot(o);
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return false;
    dict = *slot;
    version = pyrt::compat::dict_version(dict);
    return version != 0;
  }
  bool record_dict(PyObject* d) {
    obj = dict = d;
    version = pyrt::compat::dict_version(d);
    return PyDict_CheckExact(d) && version != 0;
  }
  bool instance_holds() const {
    if (Py_TYPE(obj) != type || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != tag)
      return false;
    PyObject** slot = pyrt::compat::instance_dict_slot(obj);
    return slot && *slot == dict && pyrt::compat::dict_version(dict) == version;
  }
  bool dict_holds() const { return pyrt::compat::dict_version(dict) == version; }
  // The member `name` of the dict as read, borrowed (null when absent).
  PyObject* member(py::handle name) const {
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return found;
  }
};

struct ServingReads {
  SeenDict owner, store, handlers, capability;
  PyObject* chunks = nullptr;  // the capability's `store`
  PyObject* index = nullptr;   // the capability's `index`
  std::weak_ptr<Engine> engine;
  bool stores = false;  // no vector capability registered, and the capability's own create (storing_entries)
  bool valid = false;

  // In order: each object is looked at only once what holds it is known unchanged.
  bool holds() const {
    return valid && owner.instance_holds() && store.instance_holds() && handlers.dict_holds() &&
           capability.instance_holds();
  }
};
using vorn::core::in_memory::kRememberedOwners;
ServingReads remembered[kRememberedOwners];  // guarded by the interpreter lock
std::size_t next_remembered = 0;

// Remembers the reads a fresh lookup through `owner` made, when every one of
// them came from an attribute dict directly (what the standard look-up
// found: no class attribute or hook stood in) and everything keeps its tags.
void remember_reads(py::handle owner, py::handle capability, const std::shared_ptr<Engine>& engine) {
  ServingReads r;
  if (!r.owner.record_instance(owner.ptr())) return;
  PyObject* store = r.owner.member(pyrt::name<"data_store">());
  if (!store || !r.store.record_instance(store)) return;
  PyObject* handlers = r.store.member(pyrt::name<"_capability_handlers">());
  if (!handlers || !r.handlers.record_dict(handlers)) return;
  static py::handle fulltext_member = py::object(vorn::datastore::handles::base_CapabilityType().attr("FULLTEXT")).release();
  if (r.handlers.member(fulltext_member) != capability.ptr() || !r.capability.record_instance(capability.ptr())) return;
  PyObject* encryption = r.capability.member(pyrt::name<"_encryption">());
  r.chunks = r.capability.member(pyrt::name<"store">());
  r.index = r.capability.member(pyrt::name<"index">());
  if (encryption != Py_None || !r.chunks || r.chunks != engine->store().ptr() || !r.index) return;
  // The reads were direct only where the classes keep the standard look-up for those names.
  static DirectReads owner_reads{true}, store_reads{true}, capability_check{true};
  static PyObject* const owner_names[] = {pyrt::name<"data_store">().ptr()};
  static PyObject* const store_names[] = {pyrt::name<"_capability_handlers">().ptr()};
  if (!owner_reads.allowed(r.owner.type, owner_names) || !store_reads.allowed(r.store.type, store_names) ||
      !capability_check.allowed(r.capability.type, capability_names()))
    return;
  if (!SeenDict::tagged(r.owner.type) || r.owner.type->tp_version_tag != r.owner.tag ||
      !SeenDict::tagged(r.store.type) || r.store.type->tp_version_tag != r.store.tag ||
      !SeenDict::tagged(r.capability.type) || r.capability.type->tp_version_tag != r.capability.tag)
    return;
  static py::handle vector_member = py::object(vorn::datastore::handles::base_CapabilityType().attr("VECTOR")).release();
  const int has_vector = PyDict_Contains(handlers, vector_member.ptr());
  if (has_vector < 0) {
    PyErr_Clear();
    return;
  }
  r.stores = !has_vector && creates_in_place(capability);
  r.engine = engine;
  r.valid = true;
  std::size_t slot = next_remembered;
  for (std::size_t i = 0; i < kRememberedOwners; ++i)
    if (remembered[i].owner.obj == owner.ptr()) slot = i;
  if (slot == next_remembered) next_remembered = (next_remembered + 1) % kRememberedOwners;
  remembered[slot] = std::move(r);
}

}  // namespace

namespace {
// The reads remembered for `owner` while they still hold, else null.
ServingReads* remembered_for(py::handle owner, std::shared_ptr<Engine>& engine) {
  if constexpr (kRemembersReads) {
    for (ServingReads& r : remembered) {
      if (r.owner.obj != owner.ptr()) continue;
      if (r.holds()) {
        engine = r.engine.lock();
        if (engine && engine->store().ptr() == r.chunks) return &r;
      }
      r.valid = false;
      break;
    }
  }
  return nullptr;
}
}  // namespace

bool storing_entries(py::handle owner, std::optional<EntryAccess>& out) {
  std::shared_ptr<Engine> engine;
  if (ServingReads* r = remembered_for(owner, engine)) {
    if (!r->stores) return false;
    out.emplace(std::move(engine), index_state(r->index));
    return true;
  }
  static DirectReads owner_reads{true};
  static PyObject* const owner_names[] = {pyrt::name<"data_store">().ptr()};
  bool has_vector = true;
  py::object capability =
      in_place_fulltext(attribute(owner_reads, owner, owner_names, pyrt::name<"data_store">()), &has_vector);
  if (capability.is_none() || has_vector || !creates_in_place(capability)) return false;
  engine = serving_engine(owner, capability);
  py::object index = attribute(capability_reads, capability, capability_names(), pyrt::name<"index">());
  out.emplace(engine, index_state(index));
  if constexpr (kRemembersReads) remember_reads(owner, capability, engine);
  return true;
}

bool serving_entries(py::handle owner, std::optional<EntryAccess>& out) {
  {
    std::shared_ptr<Engine> engine;
    if (ServingReads* r = remembered_for(owner, engine)) {
      out.emplace(std::move(engine), index_state(r->index));
      return true;
    }
  }
  static DirectReads owner_reads{true};
  static PyObject* const owner_names[] = {pyrt::name<"data_store">().ptr()};
  py::object capability =
      in_place_fulltext(attribute(owner_reads, owner, owner_names, pyrt::name<"data_store">()));
  if (capability.is_none()) return false;
  std::shared_ptr<Engine> engine = serving_engine(owner, capability);
  py::object index = attribute(capability_reads, capability, capability_names(), pyrt::name<"index">());
  out.emplace(engine, index_state(index));
  if constexpr (kRemembersReads) remember_reads(owner, capability, engine);
  return true;
}

py::object first_match(py::handle capability, py::handle filters) {
  Query query = make_query(filters, py::none());
  query.options.emplace();
  query.options->limit = 1;
  py::list found = engine_of(capability)->list(query, index_of(capability).get());
  return py::len(found) ? py::object(found[0]) : py::object(py::none());
}


EntryAccess::EntryAccess(py::handle capability) : engine_(engine_of(capability)), index_(index_of(capability)) {}
EntryAccess::EntryAccess(std::shared_ptr<Engine> engine, std::shared_ptr<IndexState> index)
    : engine_(std::move(engine)), index_(std::move(index)) {}
EntryAccess::~EntryAccess() = default;

py::object EntryAccess::first_equal(const char* path, py::handle text) {
  static auto* paths = new std::unordered_map<const char*, mem::FieldPath>();
  auto it = paths->find(path);
  if (it == paths->end()) it = paths->emplace(path, mem::FieldPath(path)).first;
  const std::string_view value = pyrt::utf8(text, "A filter value");
  found_ = engine_->first_with_text(it->second, value, &found_row_);
  return found_;
}

void EntryAccess::put(py::handle chunk) {
  py::list all(1);
  all[0] = chunk;
  engine_->put(all, index_.get());
}

bool EntryAccess::count(py::handle metadata, py::handle count_key, py::handle time_key, py::handle now) {
  if (!found_ || found_.is_none()) return false;
  return engine_->count_found(found_, found_row_, metadata, count_key, time_key, now, index_.get());
}

bool count_in_place(py::handle capability, py::handle id, py::handle count_key, py::handle time_key, py::handle now) {
  return engine_of(capability)->count_in_place(id, count_key, time_key, now, index_of(capability).get());
}

}  // namespace vorn::datastore::in_memory

PYRT_MODULE("vorn_datastore.data_store.in_memory.fulltext", "The in-memory full-text capability.") {
  pyrt::import("vorn_datastore.data_store.in_memory.query");
  listing_body = pyrt::native_function("listing", &listing, py::arg("self"), py::arg("filters"), py::arg("options"))
                     .release();
  found_listing_body = pyrt::native_function("found_listing", &found_listing, py::arg("self"), py::arg("found"),
                                             py::arg("filters"), py::arg("options"))
                           .release();
  update_run = pyrt::native_function("run_update", &run_update, py::arg("self"), py::arg("chunks"),
                                     py::arg("update_values"))
                   .release();
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "InMemoryFulltextCapability",
                         "Full-text capability over the in-memory chunk dictionary.\n\n"
                         "``store`` is the chunk dictionary (id -> Chunk) it shares with the vector\n"
                         "capability of the same data store, ``index`` the store's equality index or\n"
                         "None. Reads return the stored records themselves, in insertion order unless\n"
                         "ordered. Every operator of the filter model is evaluated in process.\n\n"
                         "Filters read each chunk as it was when last written: a chunk changed in place\n"
                         "(``chunk.metadata[\"k\"] = 5``) keeps matching by its old values in\n"
                         "``retrieve``, ``update`` and ``delete`` until it is written again (``create``\n"
                         "with it) or, when the data store has an index, its ``rebuild_indexes`` runs.");
  cls.base(base_BaseFulltextCapability())
      .attr("_query_features", in_memory_query_features(true), "ClassVar[QueryFeatureSupport]")
      .annotate("store", "dict[str, Chunk]")
      .annotate("index", "InMemoryIndex | None")
      .method("__init__", &init, pyrt::arg("store", "dict[str, Chunk] | None") = none, pyrt::arg("encryption", "EncryptionCapability | None") = none,
              pyrt::arg("default_batch_size", "int | None") = none, pyrt::arg("index", "InMemoryIndex | None") = none,
              "Use ``store`` (the given dict itself, or a new one) and ``index`` (or none).", pyrt::result_type{"None"})
      .override(hooks::fulltext::create, &create,
                "Store one batch: a stored id keeps its place and gets the new record; new ids go\n"
                "last; then the batch is indexed.")
      .override(hooks::fulltext::retrieve, &retrieve,
                "The stored chunks that satisfy the filter, ordered and paged by the options.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).")
      .override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
                "Of the listed chunks (options applied first), those whose whole content lies within\n"
                "``max_distance`` edits of ``query``, nearest first, ties in listing order.")
      .override(hooks::data_store::update, &update,
                "Replace every matching chunk by its updated record (content and merged metadata, no\n"
                "score), in one run on a worker thread; chunks deleted meanwhile are not written back,\n"
                "and a failure writes nothing. Cancelling the update does not stop that run: the\n"
                "worker thread still completes it, and the chunks are then updated.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the chunks that the filter selects, or the page that the options select.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Empty the shared chunk dictionary and the index.");
  cls.finish(fulltext_capability_class);
  auto* type = reinterpret_cast<PyTypeObject*>(fulltext_capability_class().ptr());
  for (std::size_t i = 0; i < kRetrieveStepCount; ++i) {
    retrieve_step_names[i] = PyUnicode_InternFromString(kRetrieveSteps[i]);
    own_retrieve_steps[i] = pyrt::compat::type_lookup(type, retrieve_step_names[i]);
    Py_XINCREF(own_retrieve_steps[i]);
  }
  vorn::datastore::capabilities::serve_retrieve_at_once(fulltext_capability_class(), &retrieve_at_once);
  pyrt::set_exports(m, {"InMemoryFulltextCapability"});
}
