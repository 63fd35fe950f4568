// vorn_datastore.data_store.in_memory.vector: the in-memory vector
// capability. A chunk's embedding is the list or buffer of floats (a NumPy
// row, an array.array, a memoryview) under its metadata "vector", kept as
// the caller gave it; the engine keeps a float32 copy of it as a row and answers retrievals with a native
// cosine top-k. Updates run batch by batch on worker threads; each record is
// written together with its index entries, and ids deleted meanwhile are
// skipped.
#include <optional>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/wake.hpp"
#include "pyrt/exported.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/placement.hpp"
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"
#include "vorn_datastore/data_store/in_memory/_support/hooks.hpp"
#include "vorn_datastore/data_store/in_memory/classes.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using namespace vorn::datastore::in_memory;

namespace {

using vorn::datastore::handles::base_BaseVectorCapability;
using vorn::datastore::handles::core_asyncify;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::builtins_super;

py::handle this_class;  // InMemoryVectorCapability
py::handle batch_body;         // the worker-thread body of one update batch
py::handle inline_batch_body;  // the same, awaited on the loop thread
py::handle search_body;        // the worker-thread body of a large vector search

void init(py::object self, py::object em_invoker, py::object store, py::object encryption,
          py::object default_batch_size, py::object index) {
  base_BaseVectorCapability().attr("__init__")(self, py::arg("em_invoker") = em_invoker,
                                               py::arg("encryption") = encryption,
                                               py::arg("default_batch_size") = default_batch_size);
  init_state(self, store, index);
}

pyrt::Task ensure_index(py::object self, py::kwargs) {
  if (self.attr(pyrt::name<"store">()).is_none()) {
    self.attr("store") = py::dict();
    log(self, "info", "In-memory vector store initialized.");
  } else {
    log(self, "info", "In-memory vector store already exists. Skipping initialization.");
  }
  co_return py::none();
}

py::object ensure(py::handle self) { return pyrt::call_method(self, pyrt::name<"ensure_index">()); }

bool store_empty(py::handle self) { return py::len(self.attr(pyrt::name<"store">())) == 0; }

// The pair (chunk, vector) of one element, unpacked as Python unpacks two names.
std::pair<py::object, py::object> unpack(py::handle item) {
  if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)  // the usual pair: read in place
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Tuple(item.ptr()));
  if (!seq) {
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " + std::string(py::str(py::type::of(item).attr("__name__"))) +
                         " object");
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (n < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 0)),
          py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

// Whether the content's text form is empty once stripped of white space
// (an exact str is looked at in place: nothing is copied).
bool blank(py::handle value) {
  PyObject* text = value.ptr();
  if (PyUnicode_CheckExact(text)) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
  }
  return py::len(py::str(value).attr("strip")()) == 0;
}

// chunk.<name> (read in place when that is what the look-up gives).
py::object field(py::handle chunk, py::handle name) {
  if (PyObject* found = chunk_field_in_place(chunk.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(found);
  return chunk.attr(name);
}

// Whether a chunk's metadata holds a "vector" key, told without Python code
// (an exact dict whose keys are all exact str, read in place); nullopt when
// only the ordinary test can tell.
std::optional<bool> has_vector_key(py::handle chunk) {
  PyObject* metadata = chunk_field_in_place(chunk.ptr(), pyrt::name<"metadata">().ptr());
  if (!metadata) return std::nullopt;
  if (!PyDict_Check(metadata)) return false;
  if (!PyDict_CheckExact(metadata)) return std::nullopt;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool found = false;
  while (PyDict_Next(metadata, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    if (PyUnicode_GET_LENGTH(key) == 6 && PyUnicode_CompareWithASCIIString(key, "vector") == 0) found = true;
  }
  return found;
}

pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs) {
  co_await pyrt::await_(ensure(self));
  // A large list of plain pairs is read once, on the pool; any other the ordinary way below.
  if (engine_of(self)->put_plain_pairs(chunk_vectors, index_of(self).get())) {
    log(self, "info", "Added " + std::to_string(PyList_GET_SIZE(chunk_vectors.ptr())) + " vectors to vector store.");
    co_return py::none();
  }
  std::vector<std::pair<py::object, py::object>> pairs;
  if (PyList_Check(chunk_vectors.ptr())) pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(chunk_vectors.ptr())));
  // While no Python code can have run (an exact list or tuple of exact
  // pairs, fields read in place, exact str contents), whether some chunk
  // already holds a vector is told in the same pass; otherwise by a pass of
  // its own once every pair is checked, as the test reads it then.
  bool quiet = PyList_CheckExact(chunk_vectors.ptr()) || PyTuple_CheckExact(chunk_vectors.ptr());
  bool told = true, any_vector = false;
  py::list chunks;  // the pairs' chunks, in order
  for (py::handle item : chunk_vectors) {
    quiet = quiet && PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2;
    pairs.push_back(unpack(item));
    py::handle chunk = pairs.back().first;
    if (PyList_Append(chunks.ptr(), chunk.ptr()) < 0) throw py::error_already_set();
    PyObject* in_place = chunk_field_in_place(chunk.ptr(), pyrt::name<"content">().ptr());
    quiet = quiet && in_place && PyUnicode_CheckExact(in_place);
    // (held: the test of a str subclass runs its code)
    py::object content = in_place ? py::reinterpret_borrow<py::object>(in_place) : chunk.attr(pyrt::name<"content">());
    if (blank(content)) throw py::value_error("Chunk content cannot be empty.");
    if (quiet && told && !any_vector) {
      const std::optional<bool> has = has_vector_key(chunk);
      told = has.has_value();
      any_vector = has.value_or(false);
    }
  }
  if (!quiet || !told) {
    any_vector = false;
    for (auto& [chunk, vector] : pairs) {
      py::object metadata = field(chunk, pyrt::name<"metadata">());
      if (PyDict_Check(metadata.ptr()) && pyrt::contains(metadata, pyrt::name<"vector">())) {
        any_vector = true;
        break;
      }
    }
  }
  if (any_vector) log(self, "warning", "Chunk already has a vector in its metadata. Overwriting it with the new vector.");
  std::vector<PyObject*> vectors(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) vectors[i] = pairs[i].second.ptr();
  // Each vector goes under its chunk's metadata "vector" before the chunks
  // are read (the engine writes a plain chunk's as it reads the chunk).
  auto write_from = [&](std::size_t from) {
    for (std::size_t i = from; i < pairs.size(); ++i) {
      auto& [chunk, vector] = pairs[i];
      py::object metadata = field(chunk, pyrt::name<"metadata">());
      if (!pyrt::truth(metadata)) {
        chunk.attr("metadata") = py::dict();
        metadata = field(chunk, pyrt::name<"metadata">());
      }
      metadata[pyrt::name<"vector">()] = vector;
    }
  };
  engine_of(self)->put_writing_vectors(chunks, {vectors, write_from}, index_of(self).get());
  log(self, "info", "Added " + std::to_string(pairs.size()) + " vectors to vector store.");
  co_return py::none();
}

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  co_await pyrt::await_(ensure(self));
  if (store_empty(self)) co_return py::list();
  pyrt::Held<> base = builtins_super()(this_class, self);
  py::object retrieve_call =
      base.attr("_retrieve")(query, py::arg("filters") = filters, py::arg("options") = options, **kwargs);
  py::object result = co_await pyrt::await_(std::move(retrieve_call));
  co_return result;
}

// A vector search's filter and options, with its limit and offset.
struct SearchQuery {
  Query query;
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
};

SearchQuery search_query(py::handle normalized, py::handle options) {
  SearchQuery out{make_query(normalized, py::none()), std::nullopt, 0};
  if (!options.is_none()) {
    out.query.options = to_list_options(options);
    out.limit = out.query.options->limit;
    out.offset = out.query.options->offset;
  }
  return out;
}

// The ranking of a vector search (inline, or the body of a worker job).
py::list search(py::object self, py::object vector, py::object normalized, py::object options) {
  SearchQuery q = search_query(normalized, options);
  auto index = index_of(self);
  return engine_of(self)->similar(q.query, index.get(), query_vector_values(vector), q.limit, q.offset);
}

// A large search without a filter, over every row, handed straight to the
// scan pool (no worker thread waits for it; the loop runs meanwhile), or
// nullptr when it is the worker thread's to do (see Engine::start_similar).
// The engine goes into `engine`, to be kept until the job has signalled.
std::shared_ptr<RankingJob> start_search(py::handle self, py::handle vector, py::handle normalized,
                                         py::handle options, std::shared_ptr<pyrt::Wake> wake,
                                         std::shared_ptr<Engine>& engine) {
  if (!wake) return nullptr;
  SearchQuery q = search_query(normalized, options);
  engine = engine_of(self);
  std::vector<double> exact = query_vector_values(vector);
  return engine->start_similar(q.query, std::move(exact), q.limit, q.offset, std::move(wake));
}

// The awaitable that completes once the job started with `wake` has
// signalled; the engine is kept until then (the job reads its table).
py::object search_done(const std::shared_ptr<pyrt::Wake>& wake, std::shared_ptr<Engine> engine) {
  try {
    return pyrt::await_wake(wake, engine);
  } catch (...) {
    py::gil_scoped_release nogil;
    wake->wait();
    throw;
  }
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs) {
  co_await pyrt::await_(ensure(self));
  if (store_empty(self)) co_return py::list();
  pyrt::Held<> normalized = normalize_filters(self, filters);
  pyrt::Held<> found;
  bool inline_scan = false, filtered = false;
  {
    const Query query = make_query(normalized, py::none());
    inline_scan = scan_runs_inline(engine_of(self)->rows_to_read(query));
    filtered = query.tree.has_value();
  }
  if (inline_scan) {
    found = search(self, vector, normalized, options);
  } else {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<RankingJob> job;
    std::shared_ptr<pyrt::Wake> wake;
    if (!filtered) {
      wake = pyrt::Wake::make();
      job = start_search(self, vector, normalized, options, wake, engine);
    }
    if (job) {
      py::object done = search_done(wake, std::move(engine));
      co_await pyrt::await_(std::move(done));
      if (std::optional<py::list> ranked = engine_of(self)->finish_similar(*job)) found = std::move(*ranked);
    }
    if (!found) {
      // A large ranking runs on a worker thread: the loop runs meanwhile.
      pyrt::Held<> body = functools_partial()(search_body, self, vector, normalized, options);
      py::object run = core_asyncify()(body)();
      found = co_await pyrt::await_(std::move(run));
    }
  }
  log(self, "info", "Retrieved " + std::to_string(py::len(found)) + " chunks by vector similarity from vector store.");
  co_return found;
}

// Runs for one batch, inline or on a worker thread (see placement.hpp): each chunk's new record (keeping
// its vector, or the update's) is written with its index entries at once;
// an id deleted meanwhile is skipped.
void run_batch(py::object self, py::object update_values, py::object updated_vector, py::object batch_chunks) {
  try {
    std::shared_ptr<Engine> engine = engine_of(self);
    auto index = index_of(self);
    const UpdatePayload payload = read_update_payload(update_values);
    for (py::handle chunk : batch_chunks) {
      std::vector<UpdatedRecord> one(1);
      UpdatedRecord& item = one[0];
      item = updated_record_of(chunk, payload);
      if (!item.record)
        item.record = pyrt::python_errors<&vorn::datastore::capabilities::create_updated_chunk>(
            py::reinterpret_borrow<py::object>(chunk), update_values, false);
      py::object& fresh = item.record;
      py::object metadata = chunk.attr(pyrt::name<"metadata">());
      py::object existing = py::none();
      if (PyDict_Check(metadata.ptr()) && PyDict_Size(metadata.ptr()) > 0)
        existing = metadata.attr("get")(pyrt::name<"vector">());
      py::object to_store = updated_vector.is_none() ? existing : updated_vector;
      if (!to_store.is_none()) {
        // A record made directly already holds the chunk's own list when that is what is kept.
        PyObject* held = nullptr;
        if (item.in_place) {
          held = PyDict_GetItemWithError(fresh.attr(pyrt::name<"metadata">()).ptr(), pyrt::name<"vector">().ptr());
          if (!held && PyErr_Occurred()) throw py::error_already_set();
        }
        if (held != to_store.ptr()) {
          item.in_place = false;
          if (fresh.attr(pyrt::name<"metadata">()).is_none()) fresh.attr("metadata") = py::dict();
          fresh.attr(pyrt::name<"metadata">())[pyrt::name<"vector">()] = to_store;
        }
      }
      engine->replace_updated(one, payload, index.get());
    }
  } catch (py::error_already_set& e) {
    log_update_failure(self, e, "vector store");
    throw;
  }
}

pyrt::Task run_batch_inline(py::object self, py::object update_values, py::object updated_vector,
                            py::object batch_chunks) {
  run_batch(self, update_values, updated_vector, batch_chunks);
  co_return py::none();
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs) {
  co_await pyrt::await_(ensure(self));
  pyrt::Held<> normalized = normalize_filters(self, filters);
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_should_skip_update">(), normalized))) {
    log(self, "warning", "No filters provided for update operation. No operation will be performed.");
    co_return py::none();
  }
  pyrt::Held<> content = update_values.attr("get")(pyrt::name<"content">());
  if (!content.is_none() && blank(content)) throw py::value_error("Chunk content cannot be empty.");
  auto index = index_of(self);
  pyrt::Held<py::list> matched = engine_of(self)->list(make_query(normalized, py::none()), index.get());
  pyrt::Held<> updated_vector = update_values.attr("get")(pyrt::name<"vector">());
  pyrt::Held<> effective = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  // A small update runs its batches on the loop thread, without the hop.
  pyrt::Held<> body =
      update_runs_inline(py::len(matched), update_values)
          ? functools_partial()(inline_batch_body, self, update_values, updated_vector)
          : core_asyncify()(functools_partial()(batch_body, self, update_values, updated_vector));
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_run_batched">(), matched, effective, body));
  log(self, "info", "Updated " + std::to_string(py::len(matched)) + " chunks in vector store.");
  co_return py::none();
}

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs) {
  co_await pyrt::await_(ensure(self));
  delete_chunks(self, filters, options, "vector store");
  co_return py::none();
}

pyrt::Task clear(py::object self, py::kwargs) {
  co_await pyrt::await_(ensure(self));
  engine_of(self)->clear(index_of(self).get());
  log(self, "info", "Cleared all vectors from vector store.");
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.in_memory.vector", "The in-memory vector capability.") {
  pyrt::import("vorn_datastore.data_store.in_memory.query");
  batch_body = pyrt::native_function("run_batch", &run_batch, py::arg("self"), py::arg("update_values"),
                                     py::arg("updated_vector"), py::arg("batch_chunks"))
                   .release();
  search_body = pyrt::native_function("search", &search, py::arg("self"), py::arg("vector"), py::arg("filters"),
                                      py::arg("options"))
                    .release();
  inline_batch_body = pyrt::native_function("run_batch", &run_batch_inline, py::arg("self"), py::arg("update_values"),
                                            py::arg("updated_vector"), py::arg("batch_chunks"))
                          .release();
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "InMemoryVectorCapability",
                         "Vector capability over the in-memory chunk dictionary.\n\n"
                         "A chunk's vector is what its metadata \"vector\" holds: a list of numbers, or a\n"
                         "one-dimensional float32 or float64 buffer such as a NumPy row, an ``array.array``\n"
                         "or a memoryview (the object given, kept as it is, never copied into a list; another\n"
                         "buffer, such as a 2-D or integer array, makes searches raise TypeError, as a list\n"
                         "holding a value that is no number does); retrievals rank the chunks by cosine similarity, best first,\n"
                         "ties in insertion order, and return copies carrying the score. ``store`` and\n"
                         "``index`` are shared with the full-text capability of the same data store.\n\n"
                         "Filters read each chunk as it was when last written: a chunk changed in place\n"
                         "(``chunk.metadata[\"k\"] = 5``) keeps matching by its old values in\n"
                         "``retrieve``, ``update`` and ``delete`` until it is written again (``create``\n"
                         "with it) or, when the data store has an index, its ``rebuild_indexes`` runs.");
  cls.base(base_BaseVectorCapability())
      .attr("_query_features", in_memory_query_features(false), "ClassVar[QueryFeatureSupport]")
      .annotate("store", "dict[str, Chunk]")
      .annotate("index", "InMemoryIndex | None")
      .method("__init__", &init, pyrt::arg("em_invoker", "BaseEMInvoker"), pyrt::arg("store", "dict[str, Chunk] | None") = none, pyrt::arg("encryption", "EncryptionCapability | None") = none,
              pyrt::arg("default_batch_size", "int | None") = none, pyrt::arg("index", "InMemoryIndex | None") = none,
              "Use ``store`` (the given dict itself, or a new one) and ``index`` (or none).", pyrt::result_type{"None"})
      .override(hooks::vector::ensure_index, &ensure_index,
                "Make an empty chunk dictionary when there is none.")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Store (chunk, vector) pairs, the vector written as given under the chunk's\n"
                "metadata \"vector\" (a list of numbers, or a float32/float64 buffer such as a NumPy\n"
                "row, read straight into the store's float32 matrix). Blank content anywhere\n"
                "refuses the whole call before anything is stored.")
      .override(hooks::vector::retrieve, &retrieve,
                "Embed the query and search by vector; an empty store answers at once.")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "Scored copies of the most similar stored chunks, best first.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).")
      .override(hooks::data_store::update, &update,
                "Replace every matching chunk by its updated record, keeping its vector unless the\n"
                "update brings one (kept as given, a float32/float64 buffer included); batches run on worker threads, and ids deleted meanwhile are skipped.\n"
                "Cancelling the update starts no further batch, but the batch already running still\n"
                "completes on its worker thread.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the chunks that the filter selects, or the page that the options select.\n"
                "Filters see each chunk as last written (see the class on chunks changed in place).",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Empty the shared chunk dictionary and the index.");
  this_class = cls.finish(vector_capability_class).release();
  pyrt::set_exports(m, {"InMemoryVectorCapability"});
}
