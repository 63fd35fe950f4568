// vorn_datastore.data_store.chroma.vector: the Chroma vector capability.
// Records carry their embeddings; reads, adds and upserts go to the raw
// collection, similarity searches and deletes through LangChain's Chroma
// wrapper on the same client and collection. The offset and the id filter
// of a search are applied in process to the nearest candidates.
//
// A filter that admits no id (see the translator) searches, updates and
// deletes nothing, and sends no request.
#include <algorithm>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/data_store/chroma/_support/metadata_json.hpp"
#include "vorn_datastore/data_store/chroma/_support/records.hpp"
#include "vorn_datastore/data_store/chroma/_support/requests.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/chroma/query_translator.hpp"
#include "vorn_datastore/data_store/chroma/classes.hpp"
#include "vorn_datastore/utils/converter.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace chroma = vorn::datastore::chroma;
using pyrt::arg;

namespace {
namespace chroma_vector {

using vorn::datastore::handles::base_BaseVectorCapability;
// Held as a reference to the shared handle, so nothing is copied here; init calls it to get the
// class and then calls the class to build the translator.
static constexpr pyrt::Exported& chroma_ChromaQueryTranslator = vorn::datastore::chroma::query_translator_class;
// The wrapper class comes from an optional package and is fetched through this handle when init
// runs, not when the module is loaded.
pyrt::Lazy langchain_Chroma{pyrt::optional::langchain_chroma, "Chroma"};
using vorn::datastore::handles::inference_EMInvokerEmbeddings;
using pyrt::stdlib::asyncio_CancelledError;
using pyrt::stdlib::functools_partial;
using pyrt::stdlib::abc_Mapping;

// The item key that categorize_update_items writes and perform_batch_upsert reads; both must use
// this constant or the upsert finds no vector.
constexpr const char* kEmbeddingKey = "embedding";
// Page size of a search whose options are none, or whose limit is none or 0.
constexpr int kDefaultTopK = 10;

// A reference to the handle that cls.finish fills at the end of the module body; init needs it to
// find the base class through super_.
pyrt::Exported& capability_class = vorn::datastore::chroma::vector_capability_class;

// Looks the method up on self, since this class does not define _normalize_filters; the base class
// or a subclass supplies it.
py::object normalize(py::handle self, py::handle filters) {
  return pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
}

// Reads the collection attribute at each call, so a collection replaced by ensure_index is used
// from the next request on.
py::object collection_method(py::handle self, const char* name) {
  return self.attr(pyrt::name<"collection">()).attr(name);
}

// LangChain embeddings over the invoker, for the wrapper (which this
// capability never asks to embed: searches pass vectors, writes go to the
// collection).
py::object embeddings_for(py::handle em_invoker) {
  return inference_EMInvokerEmbeddings()(py::arg("em_invoker") = em_invoker);
}

// Runs the base initialiser before setting any attribute of its own. The collection handle and the
// wrapper are built from the same client and name, so raw reads and writes and wrapper searches
// meet in the same records.
void init(py::object self, py::object collection_name, py::object em_invoker, py::object client,
          py::object num_candidates, py::object encryption, py::object default_batch_size) {
  // Fetched before self is touched, so a failure to get the wrapper class leaves no half-filled
  // object and creates no collection.
  py::handle Chroma = langchain_Chroma();
  pyrt::super_(capability_class, self)
      .attr("__init__")(py::arg("em_invoker") = em_invoker, py::arg("encryption") = encryption,
                        py::arg("default_batch_size") = default_batch_size);
  self.attr("_logger") = chroma::logger_for(self);
  self.attr("collection_name") = collection_name;
  self.attr("client") = client;
  // Get-or-create makes construction repeatable: an existing collection of this name is opened
  // with its records in place.
  self.attr("collection") = client.attr("get_or_create_collection")(py::arg("name") = collection_name);
  self.attr("num_candidates") = num_candidates;
  self.attr("_query_translator") = chroma_ChromaQueryTranslator()();
  py::object bridge = embeddings_for(em_invoker);
  self.attr("vector_store") = Chroma(py::arg("client") = client, py::arg("collection_name") = collection_name,
                                     py::arg("embedding_function") = bridge);
}

// Takes the awaited call's result as an Outcome instead of letting it throw, so success,
// cancellation and failure can be told apart. Extra keyword arguments are accepted and ignored.
pyrt::Task ensure_index(py::object self, py::kwargs) {
  pyrt::Held<> name = self.attr("collection_name");
  pyrt::Held<py::dict> request;
  request["name"] = name;
  pyrt::Held<> fn = self.attr("client").attr("get_or_create_collection");
  pyrt::Task call = chroma::run_blocking(fn, request);
  pyrt::Outcome outcome = co_await pyrt::try_await(std::move(call));
  if (outcome) {
    self.attr("collection") = outcome.value;
    chroma::log(self, "info", "Collection '" + pyrt::shown(name) + "' is available.");
    co_return py::none();
  }
  // Cancellation passes through unchanged; wrapped in the RuntimeError below, it would hide from
  // the caller that the task was cancelled.
  if (outcome.matches(asyncio_CancelledError())) outcome.raise();
  const std::string text = pyrt::shown(outcome.error);
  chroma::log(self, "error", "Failed to ensure collection '" + pyrt::shown(name) + "': " + text);
  // The original error is chained as the cause, so its type and traceback stay available behind
  // the RuntimeError.
  pyrt::raise_from(PyExc_RuntimeError, "Failed to ensure ChromaDB collection '" + pyrt::shown(name) + "': " + text,
                   outcome.error);
}

// Splits the (chunk, vector) pairs into parallel lists: position i of ids, documents, metadatas
// and embeddings must describe the same record. Extra keyword arguments join the add request.
pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  // The merge further down would let a caller's value overwrite one of these four lists without
  // notice, so such names are refused before any work is done.
  chroma::refuse_repeated(kwargs, {"ids", "documents", "embeddings", "metadatas"}, "add");
  pyrt::Held<py::list> chunks, embeddings;
  pyrt::for_each_element(py::list(chunk_vectors), [&](py::object pair) {
    py::tuple both(pair);
    // Checked for each pair, before any request is built: one malformed pair rejects the whole
    // call. A sequence of three items is refused, not cut to two.
    if (py::len(both) != 2)
      throw py::value_error("Expected (chunk, vector) pairs, got a sequence of " + std::to_string(py::len(both)) +
                            " items.");
    chunks.append(both[0]);
    embeddings.append(both[1]);
  });
  pyrt::Held<chroma::WriteLists> lists = chroma::write_lists(chunks);
  pyrt::Held<py::dict> request;
  request["ids"] = lists.ids;
  request["documents"] = lists.documents;
  request["embeddings"] = embeddings;
  request["metadatas"] = lists.metadatas;
  // A negative return means a Python error is already set; it must be thrown as such, or it would
  // surface later at an unrelated call.
  if (PyDict_Update(request.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  co_await chroma::add_new_records(self, request);
  co_return py::none();
}

// Reads an integer option, giving the fallback for missing options, for none and for 0. With a
// fallback of 10, a limit of 0 yields 10 and a limit of 3 yields 3; a negative value is returned
// as it is.
long long option_or(py::handle options, const char* name, long long fallback) {
  if (options.is_none()) return fallback;
  py::object value = options.attr(name);
  if (value.is_none()) return fallback;
  const long long v = pyrt::to_integer(value, name);
  return v == 0 ? fallback : v;
}

// Turns the borrowed pointer from the C API into an owned reference. A missing key and a key
// stored as None both come back as None, so a caller that must tell them apart has to test for the
// key itself.
py::object item_of(py::handle dict, const char* key) {
  PyObject* found = PyDict_GetItemString(dict.ptr(), key);
  return found ? py::reinterpret_borrow<py::object>(found) : py::none();
}

// Changes the document in place and returns the same object. A document without a metadata
// attribute passes through untouched.
py::object with_deserialized_metadata(py::object doc) {
  if (PyObject_HasAttrString(doc.ptr(), "metadata"))
    doc.attr("metadata") = chroma::deserialize_metadata(doc.attr("metadata"));
  return doc;
}

// Works in a fixed order: id filter, page, conversion. The offset must count only records that
// passed the id filter, so filtering comes before paging; decoding metadata and converting scores
// come last, so they are done for the returned page alone.
py::list process_search_results(py::object self, py::object response, py::object get_kwargs, py::object top_k_obj,
                                py::object offset_obj) {
  (void)self;
  py::list pairs(response);
  // No ids entry means no id restriction. The pointer stays borrowed until it is wrapped as an
  // owned reference inside the branch.
  PyObject* id_values = PyDict_Check(get_kwargs.ptr()) ? PyDict_GetItemString(get_kwargs.ptr(), "ids") : nullptr;
  if (id_values) {
    py::object wanted = py::reinterpret_borrow<py::object>(id_values);
    py::list kept;
    pyrt::for_each_element(pairs, [&](py::object pair) {
      py::object doc = pair[py::int_(0)];
      PyObject* id = PyObject_GetAttrString(doc.ptr(), "id");
      if (!id) {
        // A document without an id cannot match, so it is dropped; the attribute error has to be
        // cleared, or it would stay pending and disturb later Python calls.
        PyErr_Clear();
        return;
      }
      py::object held = py::reinterpret_steal<py::object>(id);
      if (pyrt::contains(wanted, held)) kept.append(pair);
    });
    pairs = kept;
  }
  const long long offset = offset_obj.is_none() ? 0 : pyrt::to_integer(offset_obj, "offset");
  // An offset or limit below 0 is treated as 0 in the bounds that follow.
  const long long top_k = pyrt::to_integer(top_k_obj, "top_k");
  const long long size = PyList_GET_SIZE(pairs.ptr());
  // Both bounds are clamped to the list. With 12 pairs and top_k 10, offset 5 gives begin 5 and
  // end 12, so 7 results; offset 20 gives begin 12 and end 12, so none.
  const long long begin = std::min(std::max(offset, 0LL), size);
  const long long end = std::min(begin + std::max(top_k, 0LL), size);
  py::list out;
  for (long long i = begin; i < end; ++i) {
    py::object pair = pairs[static_cast<std::size_t>(i)];
    py::object doc = with_deserialized_metadata(pair[py::int_(0)]);
    // Despite the wrapper method's name, the second member of a pair is a distance, where smaller
    // means nearer; it is converted so that callers get a similarity score.
    const double distance = pyrt::to_double(pair[py::int_(1)], "distance");
    py::object score = py::float_(vorn::datastore::converter::l2_distance_to_similarity_score(distance));
    out.append(vorn::datastore::converter::from_langchain(doc, score));
  }
  return out;
}

// Translates the filters once and uses the result twice: the where parts go with the search
// request, the ids part is applied to the answer by process_search_results.
pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs) {
  pyrt::Held<> normalized = normalize(self, filters);
  // The four nones keep include, limit, offset and extra arguments out of the translation; limit
  // and offset are read from the options below and applied in process.
  pyrt::Held<py::dict> get_kwargs = chroma::build_get_kwargs(normalized, self.attr("_query_translator"), py::none(),
                                                             py::none(), py::none(), py::none());
  // Must come before the request: a filter that admits no id has to give an empty result, not an
  // unrestricted search.
  if (chroma::matches_nothing(get_kwargs)) co_return py::list();
  const long long top_k = option_or(options, "limit", kDefaultTopK);
  const long long offset = option_or(options, "offset", 0);
  const long long candidates = pyrt::to_integer(self.attr("num_candidates"), "num_candidates");
  // Asks for enough neighbours to fill the requested page. With num_candidates 50 and limit 10,
  // offset 0 gives k = 50 and offset 45 gives k = 55. The id filter sees only these k neighbours,
  // so a wanted record farther away is not returned.
  const long long k = std::max(candidates, offset + top_k);
  pyrt::Held<py::dict> request;
  request["embedding"] = vector;
  request["k"] = py::int_(k);
  // The wrapper calls the metadata condition filter where the collection calls it where; item_of
  // passes None when there is no such condition.
  request["filter"] = item_of(get_kwargs, "where");
  request["where_document"] = item_of(get_kwargs, "where_document");
  pyrt::Held<> search = self.attr("vector_store").attr("similarity_search_by_vector_with_relevance_scores");
  py::object response = co_await chroma::run_blocking(search, request);
  // get_kwargs goes along for its ids entry, which the search request did not carry.
  co_return process_search_results(self, response, get_kwargs, py::int_(top_k), py::int_(offset));
}

// Builds one complete upsert item per record from the stored values and update_values. The lists
// are read by the same index, so each must have at least as many entries as ids.
py::list categorize_update_items(py::object self, py::object ids, py::object metadatas, py::object documents,
                                 py::object raw_embeddings, py::object update_values) {
  (void)self;
  py::object apply = PyDict_Check(update_values.ptr()) ? item_of(update_values, "metadata") : py::none();
  // Tells a missing metadata key from one stored as None: a missing key becomes an empty dict and
  // changes nothing, while None reaches the mapping check in the loop and raises a type error.
  const bool has_metadata_key = PyDict_Check(update_values.ptr()) && PyDict_GetItemString(update_values.ptr(), "metadata");
  if (!has_metadata_key) apply = py::dict();
  py::object new_content = item_of(update_values, "content");
  py::object new_vector = item_of(update_values, "vector");
  py::list out;
  const Py_ssize_t n = py::len(ids);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object id = ids[py::int_(i)];
    py::object old_metadata = metadatas[py::int_(i)];
    py::object old_content = documents[py::int_(i)];
    py::object old_embedding = raw_embeddings[py::int_(i)];
    py::dict merged;
    // Records stored without metadata start from an empty dict, so new metadata can still be
    // applied to them.
    if (!old_metadata.is_none() && pyrt::truth(old_metadata))
      if (PyDict_Update(merged.ptr(), py::dict(old_metadata).ptr()) < 0) throw py::error_already_set();
    if (!PyDict_Check(apply.ptr()) && !pyrt::isinstance(apply, abc_Mapping()))
      throw py::type_error("'" + pyrt::type_name(apply) + "' object is not a mapping");
    // Applied after the old metadata, so new values win and keys not named are kept: {"a": 1, "b":
    // 2} updated with {"b": 3} becomes {"a": 1, "b": 3}.
    if (PyDict_Update(merged.ptr(), py::dict(apply).ptr()) < 0) throw py::error_already_set();
    py::dict item;
    item["id"] = id;
    // None stands for "not given", so an update cannot set the content to None; it keeps the
    // stored text.
    item["content"] = new_content.is_none() ? old_content : new_content;
    // The merge works on decoded metadata, as update_single_batch supplies it; here the result is
    // put back into its stored form.
    item["metadata"] = chroma::stored_metadata(merged);
    // A given vector wins over the stored one and is used for every record of the batch. With
    // neither, the update stops with an error before anything of this batch is written.
    if (!new_vector.is_none()) {
      item[kEmbeddingKey] = new_vector;
    } else if (!old_embedding.is_none()) {
      item[kEmbeddingKey] = old_embedding;
    } else {
      throw py::value_error(
          "Missing embedding for update item. Base update orchestration should provide 'vector' when content is "
          "changed.");
    }
    out.append(item);
  }
  return out;
}

// Turns the items back into the parallel lists the collection expects. Each item must have id,
// content, metadata and embedding; a missing key raises before the request is sent.
pyrt::Task perform_batch_upsert(py::object self, py::object items) {
  // Reached when none of a batch's ids is stored any more; no request is sent.
  if (py::len(items) == 0) co_return py::none();
  pyrt::Held<py::list> ids, documents, metadatas, embeddings;
  for (py::handle item : py::iter(items)) {
    ids.append(item["id"]);
    documents.append(item["content"]);
    metadatas.append(item["metadata"]);
    embeddings.append(item[kEmbeddingKey]);
  }
  pyrt::Held<py::dict> request;
  request["ids"] = ids;
  request["documents"] = documents;
  request["metadatas"] = metadatas;
  request["embeddings"] = embeddings;
  co_await chroma::run_blocking(collection_method(self, "upsert"), request);
  co_return py::none();
}

// Fills a column the answer did not contain, so that categorize_update_items can index it for each
// record.
py::list nones(Py_ssize_t n) {
  py::list out;
  for (Py_ssize_t i = 0; i < n; ++i) out.append(py::none());
  return out;
}

// Handles one batch for update: reads the records, decodes and merges them, then writes them back
// with a single upsert. The full record is read because values the update does not name are
// written again as they were.
pyrt::Task update_single_batch(py::object self, py::object batch_ids, py::object update_values) {
  pyrt::Held<py::list> include;
  // Embeddings must be named here, since Chroma leaves them out of a get by default; without them,
  // an update of metadata alone would have no vector to keep.
  for (const char* part : {"documents", "metadatas", "embeddings"}) include.append(part);
  pyrt::Held<py::dict> request;
  request["ids"] = batch_ids;
  request["include"] = include;
  pyrt::Held<> result = co_await chroma::run_blocking(collection_method(self, "get"), request);
  // Takes the ids from the answer, not from batch_ids: the other columns follow the answer's
  // order, and an id deleted since it was selected is not created again.
  pyrt::Held<py::list> ids = chroma::result_list(result, "ids");
  const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
  pyrt::Held<py::list> stored = chroma::result_list(result, "metadatas");
  pyrt::Held<py::list> metadatas;
  if (PyList_GET_SIZE(stored.ptr()) == 0) stored = nones(n);
  for (py::handle m : stored) metadatas.append(chroma::deserialize_metadata(m));
  pyrt::Held<py::list> documents = chroma::result_list(result, "documents");
  if (PyList_GET_SIZE(documents.ptr()) == 0) documents = nones(n);
  // Fetched apart from the other columns so that None can be told from a value; py::list then
  // accepts a list or another iterable, such as an array of rows.
  pyrt::Held<> raw = py::none();
  if (PyDict_Check(result.ptr())) raw = item_of(result, "embeddings");
  pyrt::Held<py::list> embeddings = raw.is_none() ? nones(n) : py::list(raw);
  pyrt::Held<py::list> items = categorize_update_items(self, ids, metadatas, documents, embeddings, update_values);
  co_await perform_batch_upsert(self, items);
  co_return py::none();
}

// Selects all matching ids first, then hands them in batches to update_single_batch through the
// base class's batching method. Each batch is written on its own, so batches already written stay
// if a later one fails.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size, py::kwargs) {
  // The empty include list asks for ids alone; update_single_batch reads the contents of each
  // batch later.
  pyrt::Held<> result = co_await chroma::records_to_update(self, filters, py::list(),
                                                          "No filters provided for update operation. Skipping update.");
  // None means the update was skipped for lack of filters, which differs from a result whose id
  // list is empty.
  if (result.is_none()) co_return py::none();
  pyrt::Held<py::list> ids = chroma::result_list(result, "ids");
  if (PyList_GET_SIZE(ids.ptr()) == 0) {
    chroma::log(self, "info", "No matching records found for update operation.");
    co_return py::none();
  }
  const Py_ssize_t matched = PyList_GET_SIZE(ids.ptr());
  pyrt::Held<> effective = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  // Binds update_values by keyword, leaving the batch of ids as the one argument still to be
  // given. Taking the method from self lets a subclass override it.
  pyrt::Held<> per_batch =
      functools_partial()(self.attr("_update_single_batch"), py::arg("update_values") = update_values);
  py::object run = pyrt::call_method(self, pyrt::name<"_run_batched">(), ids, effective, per_batch);
  co_await pyrt::await_(std::move(run));
  chroma::log(self, "info", "Updated " + std::to_string(matched) + " records.");
  co_return py::none();
}

// Follows one of two routes: with options such as a limit, a get picks the ids and those are
// deleted; otherwise the translated filters go straight to the wrapper's delete.
pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  // Tested before anything else, so ordering is refused even when the filters are empty and the
  // delete would have been skipped.
  if (!options.is_none() && (!options.attr("order_by").is_none() || !options.attr("order").is_none()))
    throw py::value_error("Chroma does not support ordering for delete operations.");
  pyrt::Held<> normalized = normalize(self, filters);
  // Stops a call without filters from reaching either route; it is logged as a warning and deletes
  // nothing.
  if (vorn::datastore::capabilities::is_empty_delete_request(normalized, options)) {
    chroma::log(self, "warning", "No filters provided for delete operation. Skipping delete.");
    co_return py::none();
  }
  pyrt::Held<> adelete = self.attr("vector_store").attr("adelete");
  if (pyrt::truth(pyrt::call_method(self, pyrt::name<"_requires_options_based_delete">(), options))) {
    // These names are parameters the call below fills itself, so the same name in kwargs would be
    // ambiguous. The direct route further down refuses fewer names, as it passes no include, limit
    // or offset.
    chroma::refuse_repeated(kwargs, {"filters", "query_translator", "include", "limit", "offset"},
                            "build_chroma_get_kwargs");
    // The empty include list keeps documents and metadata out of the answer, since only the ids
    // are needed.
    pyrt::Held<py::dict> request = chroma::build_get_kwargs(normalized, self.attr("_query_translator"), py::list(),
                                                options.attr("limit"), options.attr("offset"), kwargs);
    pyrt::Held<py::list> ids;
    if (!chroma::matches_nothing(request)) {
      py::object result = co_await chroma::run_blocking(collection_method(self, "get"), request);
      ids = chroma::result_list(result, "ids");
    }
    // Covers both a get that was skipped because the filter admits no id and a get that found no
    // record.
    if (!ids || PyList_GET_SIZE(ids.ptr()) == 0) {
      chroma::log(self, "info", "No matching records found for delete operation.");
      co_return py::none();
    }
    py::object call = adelete(py::arg("ids") = static_cast<py::list&>(ids));
    co_await pyrt::await_(std::move(call));
    co_return py::none();
  }
  chroma::refuse_repeated(kwargs, {"filters", "query_translator"}, "build_chroma_delete_kwargs");
  pyrt::Held<py::dict> request = chroma::build_delete_kwargs(normalized, self.attr("_query_translator"), kwargs);
  // An empty request would call adelete without arguments, and one that matches nothing has
  // nothing to delete; both end here without a request.
  if (PyDict_GET_SIZE(request.ptr()) == 0 || chroma::matches_nothing(request)) co_return py::none();
  py::object call = adelete(**request);
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// Reads all ids and deletes the records by id instead of dropping the collection, so the handles
// held by this object remain usable.
pyrt::Task clear(py::object self, py::kwargs) {
  py::object collection = self.attr("collection");
  pyrt::Held<> found = co_await chroma::all_ids(std::move(collection));
  pyrt::Held<py::list> ids = found;
  // An empty collection needs no delete request.
  if (PyList_GET_SIZE(ids.ptr()) == 0) co_return py::none();
  py::object call = self.attr("vector_store").attr("adelete")(py::arg("ids") = ids);
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

// Registers the class under its Python names. Methods that other code here reaches through self,
// such as _update_single_batch, must keep the exact name used in that lookup.
PYRT_MODULE("vorn_datastore.data_store.chroma.vector", "The Chroma vector capability.") {
  // Loads the translator module together with this one; init builds its query translator from the
  // class defined there.
  pyrt::import("vorn_datastore.data_store.chroma.query_translator");
  const py::object none = py::none();
  pyrt::module_attr(m, "_EMBEDDING_KEY", py::str(kEmbeddingKey), "str");
  pyrt::ClassBuilder cls(m, "ChromaVectorCapability",
                         "Vector capability on one Chroma collection: records carry their embeddings\n"
                         "(computed by the embedding invoker), found by similarity through LangChain's\n"
                         "Chroma wrapper on the same client. A search asks for max(``num_candidates``,\n"
                         "offset + limit) neighbours; the id filter and the offset are applied to them in\n"
                         "process; scores are 1 / (1 + L2 distance).");
  // The base class must be set before the overrides, which replace its hooks. The features listed
  // here omit ordering, in line with delete_ refusing it.
  cls.base(base_BaseVectorCapability())
      .attr("_query_features",
            chroma::query_features({"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN"},
                                   {"LIMIT", "OFFSET", "INCLUDE_FIELDS"}),
            "ClassVar[QueryFeatureSupport]")
      .annotate("collection_name", "str")
      .annotate("client", "Any")
      .annotate("collection", "Any")
      .annotate("num_candidates", "int")
      .annotate("vector_store", "Any")
      .method("__init__", &init, arg("collection_name", "str"), arg("em_invoker", "BaseEMInvoker"),
              arg("client", "Any"), arg("num_candidates", "int") = 50,
              arg("encryption", "EncryptionCapability | None") = none, arg("default_batch_size", "int | None") = none,
              pyrt::result_type{"None"},
              "Open (or create) the collection ``collection_name`` on ``client`` and the wrapper over it.")
      .override(hooks::vector::ensure_index, &ensure_index,
                "Open (or create) the collection again; a failure is logged and raised as\n"
                "RuntimeError \"Failed to ensure ChromaDB collection '...': ...\".")
      .override(hooks::vector::create_from_vector, &create_from_vector,
                "Add the chunks with their vectors (one add request). An id already stored refuses\n"
                "the batch before anything is written (RuntimeError naming the stored ids).")
      .override(hooks::vector::retrieve_by_vector, &retrieve_by_vector,
                "The nearest records first, with scores: ``limit`` (10 for none or 0) after\n"
                "``offset``, the id filter applied to the candidates.")
      .override(hooks::data_store::update, &update,
                "Select the matching ids, then per batch read the records, merge metadata, take the\n"
                "new content and vector (or keep the stored ones) and upsert them.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete what ``filters`` match, or, with a limit or offset, the ids a get selects.\n"
                "Ordering is refused (ValueError).",
                {pyrt::differ::result("None")})
      .override(hooks::data_store::clear, &clear,
                "Delete every record of the collection (the collection stays).")
      .method("_process_search_results", &process_search_results,
              arg("response_with_scores", "list[tuple[Any, float]]"), arg("get_kwargs", "dict[str, Any]"),
              arg("top_k", "int"), arg("offset", "int | None") = none, pyrt::result_type{"list[Chunk]"},
              "Search results as chunks: the id filter, then the page, then decoded metadata and\n"
              "scores.")
      .method("_update_single_batch", &update_single_batch, arg("batch_ids", "list[str]"),
              arg("update_values", "dict[str, Any]"), pyrt::result_type{"None"},
              "Read, merge and upsert the records of one batch of ids.")
      .method("_categorize_update_items", &categorize_update_items, arg("ids", "list[str]"),
              arg("metadatas", "list[dict[str, Any] | None]"), arg("documents", "list[str | None]"),
              arg("raw_embeddings", "list[Any]"), arg("update_values", "dict[str, Any]"),
              pyrt::result_type{"list[dict[str, Any]]"},
              "One upsert item (id, content, stored metadata, embedding) per record.")
      .method("_perform_batch_upsert", &perform_batch_upsert, arg("items_for_upsert", "list[dict[str, Any]]"),
              pyrt::result_type{"None"}, "Write the items with one upsert (nothing for none).")
      .staticmethod("_with_deserialized_metadata", &with_deserialized_metadata, arg("doc", "Any"),
                    pyrt::result_type{"Any"}, "The document itself, its metadata decoded in place.");
  // Completes the class and stores it in the handle init passes to super_, so it has to follow the
  // last registration.
  cls.finish(capability_class);
  pyrt::set_exports(m, {"ChromaVectorCapability"});
}

}  // namespace chroma_vector
}  // namespace
