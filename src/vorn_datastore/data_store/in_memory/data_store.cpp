// vorn_datastore.data_store.in_memory.data_store: the in-memory data store.
// It owns the chunk dictionary, the optional equality index and the native
// engine mirroring the dictionary, and hands the dictionary and the index to
// every capability it registers.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/placement.hpp"
#include "vorn_datastore/data_store/in_memory/classes.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::in_memory;

namespace {

using vorn::datastore::handles::base_BaseDataStore;
using vorn::datastore::handles::base_CapabilityType;
// References, not copies: when another module fills its exported class, as the full-text module
// does through cls.finish(fulltext_capability_class), a later call such as fulltext_Capability()
// here reads that same object.
pyrt::Exported& index_InMemoryIndex = index_class;
pyrt::Exported& fulltext_Capability = fulltext_capability_class;
pyrt::Exported& vector_Capability = vector_capability_class;
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::core_asyncify;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::asyncio_CancelledError;

py::handle count_body;  // the worker-thread body of get_size over a large store
// CapabilityType members (an enumeration's members never change), set when the
// module is built: an attribute read on the enumeration class goes through its
// metaclass's __getattr__ hook.
py::handle cap_fulltext, cap_vector;

// PyObject_IsInstance answers 1, 0 or -1. The -1 means a Python error is pending, for instance
// from a metaclass's __instancecheck__, and it is thrown on rather than read as true, which a
// plain test for non-zero would do.
bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// With indexed false no index is made and indexed_fields is not looked at; self.index is then
// None, and that is what the capabilities are given.
void init(py::object self, py::object indexed, py::object indexed_fields) {
  // The base's set-up runs before store, index and _engine are assigned, so nothing in it can rely
  // on them.
  base_BaseDataStore().attr("__init__")(self);
  self.attr("indexed") = indexed;
  py::dict store;
  self.attr("store") = store;
  self.attr("index") = pyrt::truth(indexed) ? index_InMemoryIndex()(indexed_fields) : py::none();
  // Built from the very dict just assigned to self.store, so that the engine mirrors the
  // dictionary the capabilities receive and not a copy of it.
  self.attr("_engine") = engine_holder(Engine::of(store));
}

// With no index this returns before the engine is touched, so a chunk changed in place goes on
// matching by its old values. With one, the engine's refresh gets the index's state along with its
// own table to bring up to date.
void rebuild_indexes(py::object self) {
  py::object index = self.attr("index");
  if (index.is_none()) return;
  // Held in a local for the whole call, because refresh receives a bare pointer.
  auto state = index_state(index);
  engine_of(self)->refresh(state.get());
}

py::list supported_capabilities(py::object) {
  // A list made by size starts with empty slots, so the size must equal the number of slots filled
  // below before the list reaches Python.
  py::list out(2);
  out[0] = cap_fulltext;
  out[1] = cap_vector;
  return out;
}

// Runs on the loop thread or on a worker, as get_size decides. A single clause is first turned
// into a filter group; None passes through and counts every row.
std::size_t count(py::object self, py::object filters) {
  if (is_instance(filters, schema_FilterClause())) filters = filters.attr("to_query_filter")();
  auto state = index_state(self.attr("index"));
  return engine_of(self)->count(make_query(filters, py::none()), state.get());
}

// Whether a count runs on the loop thread: no filter, a filter its lookups
// answer, few rows, or a scan of columns only (see placement.hpp).
bool counted_inline(py::handle self, py::handle filters) {
  if (filters.is_none()) return true;
  // This query serves the placement decision; count builds its own from the same filter when it
  // runs.
  const Query query = make_query(filters, py::none());
  std::shared_ptr<Engine> engine = engine_of(self);
  const std::size_t rows = engine->rows_to_read(query, true);
  // The order matters for cost: few enough rows settle it at once, and the engine is asked whether
  // the filter reads columns alone when the row count fits the column bound but not the general
  // one.
  return scan_runs_inline(rows) || (column_scan_runs_inline(rows) && engine->scans_columns(query));
}

// The early make_query stands outside the try, so a refused filter raises its own error, while a
// failure of the count itself goes to _handle_get_size_error. The count then runs directly or is
// awaited on a worker, through the same count_body either way.
pyrt::Task get_size(py::object self, py::object filters) {
  // A filter the model refuses (a NOT group of several entries) is refused
  // as every engine refuses it, before the count.
  if (!filters.is_none()) make_query(filters, py::none());
  pyrt::Held<> result;
  try {
    if (counted_inline(self, filters)) {
      // Called as Python calls it, so that its errors are Python's.
      result = py::reinterpret_borrow<py::object>(count_body)(self, filters);
    } else {
      // partial binds the arguments, leaving a callable that takes none: core_asyncify wraps it,
      // and the second call yields the awaitable. The partial sits in a Held because it lives
      // across the suspension below.
      pyrt::Held<> body = functools_partial()(count_body, self, filters);
      py::object run = core_asyncify()(body)();
      result = co_await pyrt::await_(std::move(run));
    }
  } catch (py::error_already_set& e) {
    // Cancellation must reach the awaiting task as it is; passed to the handler below, it would be
    // reported as a failed count.
    if (e.matches(asyncio_CancelledError())) throw;
    // Looked up on self, so a subclass's handler is used. It is expected to raise: if one
    // returned, control would go on to co_return with result still as it was before the failure.
    pyrt::call_method(self, pyrt::name<"_handle_get_size_error">(), e.value());
  }
  co_return result;
}

// Goes through the base's look-up on each read, so the store keeps no second reference that could
// differ from the registered capability.
py::object fulltext(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), cap_fulltext);
}
py::object vector(py::object self) {
  return pyrt::call_method(self, pyrt::name<"_get_capability_property">(), cap_vector);
}

// A missing option and one passed as None give the same result, so a capability cannot tell them
// apart.
py::object option(const py::kwargs& kwargs, const char* name) {
  return kwargs.contains(name) ? py::reinterpret_borrow<py::object>(kwargs[name]) : py::none();
}

// All keyword options go to the encryption set-up, but just default_batch_size is handed on to the
// capability. It needs __init__ to have run, since store and index are read from self.
py::object init_fulltext(py::object self, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  // The dict and the index are passed as the objects themselves; a copy would cut this capability
  // off from what the vector capability writes.
  return fulltext_Capability()(py::arg("store") = self.attr("store"), py::arg("encryption") = encryption,
                               py::arg("default_batch_size") = option(kwargs, "default_batch_size"),
                               py::arg("index") = self.attr("index"));
}

// Works as init_fulltext does, with em_invoker handed through untouched. The encryption set-up is
// called again here, not taken from the full-text capability.
py::object init_vector(py::object self, py::object em_invoker, py::kwargs kwargs) {
  py::object encryption = self.attr("_initialize_encryption_capability")(**kwargs);
  return vector_Capability()(py::arg("em_invoker") = em_invoker, py::arg("store") = self.attr("store"),
                             py::arg("encryption") = encryption,
                             py::arg("default_batch_size") = option(kwargs, "default_batch_size"),
                             py::arg("index") = self.attr("index"));
}

py::object translate_query_filter(py::object query_filter) {
  if (query_filter.is_none()) return py::none();
  // The type test comes first, so "filters" is read from a group and not from a single clause. A
  // group with filters [] gives None, as if no filter were passed; a group with one clause comes
  // back as the same object.
  if (is_instance(query_filter, schema_QueryFilter()) && py::len(query_filter.attr("filters")) == 0)
    return py::none();
  return query_filter;
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.in_memory.data_store", "The in-memory data store.") {
  pyrt::import("vorn_datastore.data_store.in_memory.index");
  pyrt::import("vorn_datastore.data_store.in_memory.query");
  // release() gives up ownership, so the reference lasts as long as the process. An owning static
  // would drop it during exit, when the interpreter may already be gone. The same holds for the
  // two members below.
  count_body = pyrt::native_function("count", &count, py::arg("self"), py::arg("filters")).release();
  cap_fulltext = py::object(base_CapabilityType().attr("FULLTEXT")).release();
  cap_vector = py::object(base_CapabilityType().attr("VECTOR")).release();
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "InMemoryDataStore",
                         "Data store keeping chunks in a dictionary of this process, with full-text\n"
                         "and vector capabilities over one body of chunks.\n\n"
                         "``store`` is the chunk dictionary (id -> Chunk, insertion order is the order\n"
                         "of every read) and ``index`` the optional equality index over\n"
                         "``indexed_fields``; both are shared by every registered capability. A native\n"
                         "engine mirrors the dictionary: every write of the capabilities changes both,\n"
                         "under one lock, so operations from the event loop and worker threads are\n"
                         "safe together. A chunk changed in place is read again when it is written\n"
                         "again or, with an index, by ``rebuild_indexes``; until then filters match it\n"
                         "by its old values.\n"
                         "Nothing outlives the process.");
  cls.base(base_BaseDataStore())
      .annotate("indexed", "bool")
      .annotate("store", "dict[str, Chunk]")
      .annotate("index", "InMemoryIndex | None")
      .method("__init__", &init, pyrt::arg("indexed", "bool") = false, pyrt::arg("indexed_fields", "list[str] | None") = none,
              "An empty store; with ``indexed``, an equality index over ``indexed_fields``.", pyrt::result_type{"None"})
      .method("rebuild_indexes", &rebuild_indexes,
              "Read every stored chunk again and rebuild the index from them (no index: nothing).", pyrt::result_type{"None"})
      .property("supported_capabilities", &supported_capabilities, "Full-text and vector (a new list on each read).", pyrt::result_type{"list[CapabilityType]"})
      .override(hooks::store::get_size, &get_size,
                "The number of stored chunks, or of those that satisfy the filter (counted on a\n"
                "worker thread). A failure is raised as RuntimeError \"Failed to get size: ...\".")
      .property("fulltext", &fulltext, "The registered full-text capability.", pyrt::result_type{"InMemoryFulltextCapability"})
      .property("vector", &vector, "The registered vector capability.", pyrt::result_type{"InMemoryVectorCapability"})
      .method("_initialize_fulltext_capabilities", &init_fulltext,
              "A full-text capability over this store's dictionary and index.", pyrt::result_type{"InMemoryFulltextCapability"})
      .method("_initialize_vector_capabilities", &init_vector, pyrt::arg("em_invoker", "BaseEMInvoker"),
              "A vector capability over this store's dictionary and index.", pyrt::result_type{"InMemoryVectorCapability"})
      .staticmethod("translate_query_filter", &translate_query_filter, pyrt::arg("query_filter", "QueryFilter | FilterClause | None"),
                    "The filter itself (the store evaluates the filter model directly); None for None\n"
                    "or a group with no clause.", pyrt::result_type{"QueryFilter | FilterClause | None"});
  cls.states_difference("translate_query_filter", "the filter alone, without keyword options of a native syntax");
  // Publishes the finished class to the other modules. in_place_fulltext compares a store's exact
  // type with it, so an instance of a subclass is not served by that shortcut.
  cls.finish(data_store_class);
  pyrt::set_exports(m, {"InMemoryDataStore"});
}
