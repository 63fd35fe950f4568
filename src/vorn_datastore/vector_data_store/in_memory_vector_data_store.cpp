// vorn_datastore.vector_data_store.in_memory_vector_data_store: the legacy
// stand-alone vector store over a private InMemoryDataStore, published
// through the deprecation decorator. It writes, searches, counts and clears
// only through that store's full-text and vector capabilities and its chunk
// dictionary. A chunk's vector lives in its metadata under "vector".
//
// The in-memory store has no C++ handle of its own: its class is taken from
// its package once, and it is driven through its public operations.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/vector_data_store/_support/hooks.hpp"
#include "vorn_datastore/vector_data_store/vector_data_store.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::vector_hooks;
namespace differ = pyrt::differ;

namespace {

using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_FilterCondition;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_QueryFilter;
using vorn::datastore::handles::schema_QueryOptions;

// Vector search and embedding go to the private store's vector capability. Writes with supplied
// vectors, field and id lookups, deletes and clearing go to its full-text capability. init must
// run first, because it sets the `_datastore`, `_logger` and `store` attributes that the other
// operations read. The coroutines that reach the store build the underlying call in a plain helper
// or inline, await it, and only then filter, count or log, so a failed call leaves no success line
// in the log. Caller parameters become an AND of equalities, and limits become a QueryOptions or
// None.
constexpr const char* kDataStorePackage = "vorn_datastore.data_store.in_memory";
constexpr const char* kVector = "vector";  // CHUNK_KEYS.VECTOR

py::handle in_memory_data_store_class() {
  // release() gives up ownership on purpose: the static handle keeps its reference for the life of
  // the process, so no destructor touches Python after the interpreter has shut down. If the
  // import throws, the static stays uninitialised and the next call tries again.
  static py::handle cls = py::object(pyrt::import(kDataStorePackage).attr("InMemoryDataStore")).release();
  return cls;
}

// The store and its capabilities are looked up on the instance at each call and not cached, so an
// attribute replaced on `self` is picked up by the next operation.
py::object datastore(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_datastore"); }
py::object fulltext(py::handle self) { return datastore(self).attr("fulltext"); }
py::object vector_capability(py::handle self) { return datastore(self).attr("vector"); }
py::object logger(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_logger"); }
// This tests truth, not just None, which matches the test in init that decides whether the vector
// capability is enabled. The two must agree, or query_call and create_call would reach for a
// capability that was not set up.
bool has_embedding(py::handle self) { return pyrt::truth(py::reinterpret_borrow<py::object>(self).attr("embedding")); }

void log_info(py::handle self, const std::string& line) { logger(self).attr("info")(py::str(line)); }

void init(py::object self, py::object embedding) {
  // The logger takes the name of the runtime type, so a subclass logs under its own name.
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  py::object store = py::reinterpret_borrow<py::object>(in_memory_data_store_class())();
  self.attr("_datastore") = store;
  self.attr("_embedding") = embedding;
  // Full text is enabled unconditionally because clearing, deletes, field and id lookups and
  // writes with supplied vectors all go through it. The vector capability needs the model as its
  // argument and is enabled only when there is one.
  store.attr("with_fulltext")();
  if (pyrt::truth(embedding)) store.attr("with_vector")(embedding);
  // get_size counts through this attribute, which is read once here. The count follows later
  // writes only as long as the private store changes that same object in place and does not bind a
  // new one.
  self.attr("store") = store.attr("store");
}

// --- filters ----------------------------------------------------------------------------------------

py::object equality(py::handle key, py::handle value) {
  return py::reinterpret_borrow<py::object>(schema_FilterClause())(
      py::arg("key") = key, py::arg("value") = value,
      py::arg("operator") = py::reinterpret_borrow<py::object>(schema_FilterOperator()).attr("EQ"));
}

py::object all_of(py::list clauses) {
  return py::reinterpret_borrow<py::object>(schema_QueryFilter())(
      py::arg("filters") = clauses,
      py::arg("condition") = py::reinterpret_borrow<py::object>(schema_FilterCondition()).attr("AND"));
}

// The first parameter is the instance, needed because this is registered as a Python method; the
// result depends on the parameters alone. For example, {"lang": "en", "filter": x} gives one
// clause, "metadata.lang" EQ "en", inside an AND.
py::object build_metadata_filters(py::object, py::object retrieval_params) {
  if (retrieval_params.is_none() || !pyrt::truth(retrieval_params)) return py::none();
  py::list clauses;
  for (auto item : py::dict(retrieval_params)) {
    // The type check comes first so that keys that are not strings never reach the ASCII
    // comparison.
    if (PyUnicode_Check(item.first.ptr()) && pyrt::equals_ascii(item.first, "filter")) continue;
    clauses.append(equality(py::str("metadata." + pyrt::shown(item.first)), item.second));
  }
  // A mapping that holds only "filter" passes the first check but leaves no clauses. It gives
  // None, like empty parameters, and not an AND over nothing.
  if (py::len(clauses) == 0) return py::none();
  return all_of(clauses);
}

py::object metadata_filter(py::handle self, py::handle retrieval_params) {
  // The call goes through the Python attribute, not straight to build_metadata_filters, so a
  // subclass that overrides `_build_metadata_filters` changes the filters of the queries and of
  // delete_chunks alike.
  return py::reinterpret_borrow<py::object>(self).attr("_build_metadata_filters")(retrieval_params);
}

py::object id_filter(py::handle id) {
  py::list clauses;
  // The key is the chunk's own "id" field, without the "metadata." prefix that
  // build_metadata_filters puts on its keys.
  clauses.append(equality(py::str("id"), id));
  return all_of(clauses);
}

py::object limit_options(py::handle limit) {
  // Only None means no limit. A limit of 0 still builds a QueryOptions and is passed on as 0.
  if (limit.is_none()) return py::none();
  return py::reinterpret_borrow<py::object>(schema_QueryOptions())(py::arg("limit") = limit);
}

py::list id_list(py::handle ids) {
  // A string is itself iterable, so without this case the id "abc" would be split into "a", "b"
  // and "c".
  if (PyUnicode_Check(ids.ptr())) {
    py::list one;
    one.append(ids);
    return one;
  }
  // An argument that is already a list is used as it is, not copied; other iterables become a new
  // list. Callers that await between items must allow for the list changing.
  return py::list(py::reinterpret_borrow<py::object>(ids));
}

// --- writes, size, clearing -------------------------------------------------------------------------

py::list chunk_list_of(py::handle chunk) {
  // A lone chunk is wrapped before the list conversion is tried. A list given by the caller passes
  // through uncopied, so later steps work on the caller's own chunk objects.
  if (pyrt::isinstance(chunk, core_Chunk())) {
    py::list one;
    one.append(chunk);
    return one;
  }
  return py::list(py::reinterpret_borrow<py::object>(chunk));
}

// The given vectors, one per chunk, checked; the chunks then carry them in
// their metadata.
void attach_vectors(py::list chunks, py::handle vector) {
  py::list vectors;
  // The first element alone decides the shape: [0.1, 0.2] is one vector, [[0.1, 0.2], [0.3, 0.4]]
  // is two. The length test keeps index 0 from being read on an empty argument, which then counts
  // as one vector of length 0.
  const bool nested = py::len(vector) > 0 && PyList_Check(py::reinterpret_borrow<py::object>(vector)[py::int_(0)].ptr());
  if (nested)
    vectors = py::list(py::reinterpret_borrow<py::object>(vector));
  else
    vectors.append(vector);
  // Both checks run before any metadata is written, so a rejected call leaves the chunks
  // unchanged. Three chunks with one flat vector fail here, 3 against 1. `vectors` has at least
  // one entry on either branch, so an empty chunk list fails too and vectors[0] below exists.
  if (py::len(chunks) != py::len(vectors)) throw py::value_error("The number of chunks and vectors must be the same.");
  const size_t length = py::len(vectors[0]);
  for (py::handle v : vectors)
    if (py::len(v) != length) throw py::value_error("All vectors must have the same length.");
  for (size_t i = 0; i < py::len(chunks); ++i) {
    py::object chunk = chunks[i];
    py::object metadata = chunk.attr("metadata");
    // Missing and empty metadata both get a new dict, assigned to the chunk before the vector is
    // stored, since the write below would otherwise land in an object the chunk does not hold.
    // Metadata with entries is changed in place, and an earlier "vector" is overwritten.
    if (metadata.is_none() || !pyrt::truth(metadata)) {
      metadata = py::dict();
      chunk.attr("metadata") = metadata;
    }
    metadata[kVector] = vectors[i];
  }
}

py::object create_call(py::handle self, py::handle chunks, py::handle vector) {
  // A supplied vector takes precedence even when a model is configured: the chunks then go to the
  // full-text create with their vectors attached, and the vector capability is not involved.
  if (vector.is_none()) {
    if (!has_embedding(self))
      throw py::value_error(
          "Either embedding model or vector must be provided. Please initialize the store with an `embedding` "
          "parameter, or provide a `vector` when adding chunks.");
    return vector_capability(self).attr("create")(chunks);
  }
  // reinterpret_borrow does no type check, so `chunks` must already be a real list. add_chunks
  // ensures this by passing the result of chunk_list_of.
  attach_vectors(py::reinterpret_borrow<py::list>(chunks), vector);
  return fulltext(self).attr("create")(chunks);
}

py::list ids_of(py::handle chunks) {
  py::list ids;
  for (py::handle chunk : chunks) ids.append(chunk.attr("id"));
  return ids;
}

pyrt::Task add_chunks(py::object self, py::object chunk, py::object vector) {
  pyrt::Held<py::list> chunks = chunk_list_of(chunk);
  co_await pyrt::await_(create_call(self, chunks, vector));
  // The ids are read after the write has finished, so an id changed on a chunk during the write is
  // returned in its final form.
  py::list ids = ids_of(chunks);
  log_info(self, "Added " + std::to_string(py::len(ids)) + " chunks to the store.");
  co_return ids;
}

pyrt::Task get_size(py::object self) { co_return py::int_(py::len(self.attr("store"))); }

pyrt::Task clear(py::object self) {
  py::object call = fulltext(self).attr("clear")();
  co_await pyrt::await_(std::move(call));
  log_info(self, "Cleared all chunks from the store.");
  co_return py::none();
}

// --- queries ----------------------------------------------------------------------------------------

py::object query_call(py::handle self, py::handle query, py::handle top_k, py::handle retrieval_params) {
  // Checked before the filters are built: without a model init has not enabled the vector
  // capability, and there is nothing to embed the query text with.
  if (!has_embedding(self)) throw py::value_error("Embedding model is required for query operations.");
  py::object filters = metadata_filter(self, retrieval_params);
  py::object options = limit_options(top_k);
  return vector_capability(self).attr("retrieve")(query, filters, options);
}

pyrt::Task query(py::object self, py::object query, py::object top_k, py::object retrieval_params) {
  co_return co_await pyrt::await_(query_call(self, query, top_k, retrieval_params));
}

py::object by_vector_call(py::handle self, py::handle vector, py::handle top_k, py::handle retrieval_params) {
  py::object filters = metadata_filter(self, retrieval_params);
  py::object options = limit_options(top_k);
  return vector_capability(self).attr("retrieve_by_vector")(vector, filters, options);
}

// The chunks scoring at least `min_similarity`, in order.
py::list at_least(py::handle chunks, py::handle min_similarity) {
  // The threshold is converted once, ahead of the loop, so a value that cannot be converted raises
  // even when no chunk was found.
  const double floor = pyrt::to_double(min_similarity, "min_similarity");
  py::list kept;
  for (py::handle chunk : chunks) {
    py::object score = chunk.attr("score");
    // The bound is inclusive: with a threshold of 0.5, a score of 0.5 stays and 0.49 goes. A chunk
    // without a score is dropped, as is a NaN score, because its comparison is false.
    if (!score.is_none() && pyrt::to_double(score, "score") >= floor) kept.append(chunk);
  }
  return kept;
}

pyrt::Task query_by_vector(py::object self, py::object vector, py::object top_k, py::object min_similarity,
                           py::object retrieval_params) {
  // The limit goes to the store and the threshold is applied to what comes back, so the result can
  // be shorter than `top_k`. With `top_k` 3, scores 0.9, 0.6 and 0.2 and a threshold of 0.5, two
  // chunks are returned and no further ones are fetched.
  pyrt::Held<> found = co_await pyrt::await_(by_vector_call(self, vector, top_k, retrieval_params));
  co_return at_least(found, min_similarity);
}

py::object by_field_call(py::handle self, py::handle retrieval_params, py::handle limit) {
  py::object filters = metadata_filter(self, retrieval_params);
  py::object options = limit_options(limit);
  return fulltext(self).attr("retrieve")(filters, options);
}

pyrt::Task query_by_field(py::object self, py::object retrieval_params, py::object limit, py::kwargs) {
  co_return co_await pyrt::await_(by_field_call(self, retrieval_params, limit));
}

py::object retrieve_call(py::handle self, py::handle id) { return fulltext(self).attr("retrieve")(id_filter(id)); }
py::object delete_call(py::handle self, py::handle id) { return fulltext(self).attr("delete")(id_filter(id)); }

pyrt::Task query_by_id(py::object self, py::object id_) {
  pyrt::Held<py::list> ids = id_list(id_);
  pyrt::Held<py::list> chunks;
  // One lookup is awaited per id, which keeps the order asked. The length is read again on each
  // pass because `ids` may be the caller's own list, which can change while the coroutine is
  // suspended.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(ids)); ++i) {
    py::object call = retrieve_call(self, ids[i]);
    pyrt::Held<> found = co_await pyrt::await_(std::move(call));
    for (py::handle chunk : found) chunks.append(chunk);
  }
  log_info(self, "Retrieved " + std::to_string(py::len(chunks)) + " chunks from the store.");
  co_return chunks;
}

// --- deletes ----------------------------------------------------------------------------------------

pyrt::Task delete_chunks(py::object self, py::object retrieval_params) {
  // None or empty parameters return before a delete is issued, and without a log line.
  if (retrieval_params.is_none() || !pyrt::truth(retrieval_params)) co_return py::none();
  py::object call = fulltext(self).attr("delete")(metadata_filter(self, retrieval_params));
  co_await pyrt::await_(std::move(call));
  log_info(self, "Deleted chunks from the store.");
  co_return py::none();
}

pyrt::Task delete_chunks_by_ids(py::object self, py::object ids, py::kwargs) {
  pyrt::Held<py::list> list = id_list(ids);
  // The deletes run one after another and are not undone: if one fails, the ids before it are
  // already processed, the exception propagates, and the closing log line is not written.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(list)); ++i) {
    py::object call = delete_call(self, list[i]);
    co_await pyrt::await_(std::move(call));
  }
  // The number is that of the ids passed in, not of the chunks removed: ["a", "a", "b"] logs 3
  // even if "b" is not stored.
  log_info(self, "Deleted " + std::to_string(py::len(list)) + " chunks from the store.");
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.vector_data_store.in_memory_vector_data_store",
            "The deprecated stand-alone vector store in process memory.") {
  using pyrt::arg;
  using pyrt::result_type;
  const py::object none = py::none();
  constexpr const char* kParams = "dict[str, Any] | None";
  pyrt::ClassBuilder cls(m, "InMemoryVectorDataStore",
                         "A stand-alone vector store in process memory over a private InMemoryDataStore\n"
                         "(deprecated: use InMemoryDataStore). Each chunk keeps its vector in its metadata\n"
                         "under \"vector\"; without an embedding model every chunk must come with its vector.");
  // `_build_metadata_filters` has to stay registered under that name, because metadata_filter
  // finds it on the instance at run time. The differ entries list where a signature departs from
  // its hook: add_chunks, for instance, drops `kwargs` and gains `vector`, in line with the C++
  // function's parameters.
  cls.base(vorn::datastore::vector_store::base_vector_data_store_class())
      .annotate("_logger", "Logger")
      .annotate("_datastore", "InMemoryDataStore")
      .annotate("_embedding", "BaseEMInvoker | None")
      .annotate("store", "dict[str, Chunk]")
      .method("__init__", &init, arg("embedding", "BaseEMInvoker | None") = none, result_type{"None"},
              py::doc("A store over a new InMemoryDataStore; ``embedding`` embeds chunks and queries."))
      .override(hooks::vector_store::get_size, &get_size, "The number of stored chunks.")
      .override(hooks::vector_store::add_chunks, &add_chunks,
                "Store one chunk or a list: embedded by the model, or with the given ``vector``\n"
                "(one vector, or one per chunk, all of one length); the chunks' ids.",
                {differ::remove("kwargs"),
                 differ::insert(pyrt::param("vector", "list[float] | list[list[float]] | None", nullptr))})
      .override(hooks::vector_store::query, &query,
                "At most ``top_k`` chunks most similar to the embedded query, each with its score;\n"
                "``retrieval_params`` are metadata equalities (the key \"filter\" is skipped).")
      .override(hooks::vector_store::query_by_vector, &query_by_vector,
                "At most ``top_k`` chunks most similar to ``vector`` that score at least\n"
                "``min_similarity``; ``retrieval_params`` as in ``query``.")
      .override(hooks::vector_store::query_by_field, &query_by_field,
                "The stored chunks meeting the metadata equalities, in insertion order, at most\n"
                "``limit``.")
      .override(hooks::vector_store::query_by_id, &query_by_id,
                "The stored chunks of the ids, in the order asked (an id twice gives its chunk\n"
                "twice; an unknown id nothing).")
      .override(hooks::vector_store::delete_chunks, &delete_chunks,
                "Delete the chunks meeting the metadata equalities (nothing without them).",
                {differ::remove("kwargs"), differ::insert(pyrt::param("retrieval_params", kParams, nullptr))})
      .override(hooks::vector_store::delete_chunks_by_ids, &delete_chunks_by_ids, "Delete the chunks of the ids.")
      .override(hooks::vector_store::clear, &clear, "Remove every chunk.")
      .method("_build_metadata_filters", &build_metadata_filters, arg("retrieval_params", kParams),
              result_type{"QueryFilter | None"},
              py::doc("One AND filter of an equality on \"metadata.<key>\" per entry (the key \"filter\"\n"
                      "skipped), or None without entries."));
  py::object made = cls.finish();
  // Calling `deprecated` with these arguments gives the decorator itself, which is then applied to
  // the finished class. The module name is bound to its result, so importers receive the decorated
  // class and not `made`.
  py::object decorator = pyrt::import("vorn_core.utils.deprecation")
                             .attr("deprecated")(py::arg("deprecated_in") = "0.5.19", py::arg("removed_in") = "0.6.0",
                                                 py::arg("current_version") = "0.5.19",
                                                 py::arg("details") = "Use InMemoryDataStore instead.");
  m.attr("InMemoryVectorDataStore") = decorator(made);
}
