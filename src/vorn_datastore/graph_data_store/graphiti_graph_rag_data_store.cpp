// vorn_datastore.graph_data_store.graphiti_graph_rag_data_store: the graph-RAG
// store on the Graphiti engine, independent of the graph database under it.
// Chunks become episodes; the chunk and document ids are recorded on them
// through hooks a graph back end implements, and found again for deletion.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/graph_data_store/_support/hooks.hpp"
#include "vorn_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks::graphiti;

namespace {

// Turns chunks into episodes of the engine object held in `_graphiti` and removes them again by
// chunk or document id. An insert builds one record per chunk, starts the creations together, and
// hands the gathered results with the records to `_process_episode_results`, which either records
// the ids through a hook or takes the new episodes back. Deletion runs the other way: a lookup
// hook yields uuids and the engine removes them. The constructor here leaves `_graphiti` None, so
// a subclass has to set it before queries, inserts or deletions are called. Hooks and the insert
// steps are called through `self`, so a subclass's overrides take part.
pyrt::Lazy asyncio_gather{"asyncio", "gather"};
pyrt::Lazy datetime_datetime{"datetime", "datetime"};
pyrt::Lazy datetime_timezone{"datetime", "timezone"};
pyrt::Exported& graph_rag_Base = vorn::datastore::graph_rag::base_graph_rag_data_store_class;
pyrt::Exported& graph_utils_RerankerType = vorn::datastore::graph_constants::graphiti_reranker_type_enum;

constexpr const char* kNotInitialized = "Graphiti instance not initialized";
constexpr const char* kRerankerModule = "vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker";
constexpr const char* kMissingEngine =
    "graphiti-core is required for GraphitiGraphRAGDataStore. Install the extra dependency: vorn-datastore[kg]";
constexpr const char* kLmRerankerMissing =
    "LM-based reranker is not yet implemented. It will be added in a future release. Please use "
    "GraphitiRerankerType.NONE for now.";
constexpr const char* kIncompleteChunk = "Chunk must contain 'id', 'metadata.document_id', and 'content' fields";

pyrt::Exported& store_class = vorn::datastore::graph_rag::graphiti_graph_rag_data_store_class;

// PyObject_IsTrue runs Python code (`__bool__` or `__len__`) and returns -1 with the error set
// when that raises. Throwing here passes that error on instead of reading -1 as true.
bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// The engine, refusing to go on without one.
py::object engine(py::handle self) {
  // Read from the object at each call, so a subclass may set `_graphiti` at any time after the
  // base constructor. pybind11 turns std::runtime_error into Python's RuntimeError.
  py::object graphiti = self.attr("_graphiti");
  if (graphiti.is_none()) throw std::runtime_error(kNotInitialized);
  return graphiti;
}

// The further keyword arguments go to the base constructor; the index name and the reranker stay
// here. The reranker is not checked at this point: an LM_BASED choice is refused only when
// `_get_cross_encoder` runs.
void init(py::object self, py::object index_name, py::object reranker, py::kwargs kwargs) {
  pyrt::super_(store_class, self).attr("__init__")(**kwargs);
  self.attr("_graphiti") = py::none();
  self.attr("index_name") = index_name;
  self.attr("reranker") = reranker;
}

py::object get_cross_encoder(py::object self) {
  py::object reranker_class;
  // The import happens at call time, so this module loads without the reranker's dependencies. It
  // also comes before the test of the choice: where the import fails, the caller gets the
  // ImportError even if LM_BASED was chosen.
  try {
    reranker_class = py::module_::import(kRerankerModule).attr("NoOpGraphitiReranker");
  } catch (py::error_already_set& error) {
    // ModuleNotFoundError is a subclass of ImportError and matches too. Other errors raised while
    // the module loads pass through unchanged, so they are not mistaken for a missing dependency.
    if (!error.matches(PyExc_ImportError)) throw;
    pyrt::raise_from(PyExc_ImportError, kMissingEngine, error);
  }
  py::object lm_based = graph_utils_RerankerType().attr("LM_BASED");
  py::object reranker = self.attr("reranker");
  // Only LM_BASED is refused; with another value of `reranker` the caller gets the no-op reranker,
  // a new instance per call.
  if (reranker.equal(lm_based)) {
    PyErr_SetString(PyExc_NotImplementedError, kLmRerankerMissing);
    throw py::error_already_set();
  }
  return reranker_class();
}

// The unnamed first parameter is the Python `self`, which the lookup does not need; that is why
// attr_value can pass None for it. Dicts, subclasses included, are read by key, and everything
// else, other mapping types too, by attribute.
py::object get_attr_value(py::object, py::object obj, py::object key) {
  if (PyDict_Check(obj.ptr())) return py::reinterpret_borrow<py::dict>(obj).attr("get")(key);
  return py::getattr(obj, key, py::none());
}

// Calls the C++ function directly, so a subclass that overrides `_get_attr_value` does not change
// how create_episode reads the engine's result.
py::object attr_value(py::handle obj, const char* key) {
  return get_attr_value(py::none(), py::reinterpret_borrow<py::object>(obj), py::str(key));
}

// The add-episode call of one episode data record.
py::object add_episode_call(py::handle self, py::handle data, py::handle reference_time, py::handle kwargs) {
  py::dict arguments;
  arguments["name"] = data["episode_name"];
  arguments["episode_body"] = data["text"];
  arguments["source_description"] = data["chunk_source"];
  arguments["reference_time"] = reference_time;
  // The same value search_call puts into `group_ids`, which is how a default query finds the
  // episodes added here. It may be None, and is then passed as None.
  arguments["group_id"] = self.attr("index_name");
  // Plain dict assignment would let a caller's keyword silently replace one set above. The check
  // gives Python's usual error for a repeated keyword instead: `group_id="x"` handed to insert
  // arrives here and is refused with a TypeError that names 'group_id'.
  for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
    if (arguments.contains(item.first))
      throw py::type_error("add_episode() got multiple values for keyword argument '" + text_of(item.first) + "'");
    arguments[item.first] = item.second;
  }
  // Returns the engine's awaitable without awaiting it; create_episode does that.
  return engine(self).attr("add_episode")(**arguments);
}

pyrt::Task create_episode(py::object self, py::object data, py::object reference_time, py::kwargs kwargs) {
  py::object call = add_episode_call(self, data, reference_time, kwargs);
  py::object result = co_await pyrt::await_(std::move(call));
  // Built before the result is looked at, so that both errors below name the chunk. Inside a
  // gathered insert this text is what tells one failed chunk from another.
  const std::string prefix = "Failed to create episode for chunk " + text_of(data["chunk_id"]);
  py::object episode = attr_value(result, "episode");
  if (episode.is_none()) throw std::runtime_error(prefix + ": no episode in result");
  py::object uuid = attr_value(episode, "uuid");
  // An empty uuid is refused as well as None, since recording the ids and removing the episode
  // both address it by this value.
  if (!truthy(uuid)) throw std::runtime_error(prefix + ": no UUID returned");
  py::dict created;
  // These four keys are a contract with process_episode_results and record_call, which read them
  // by name; a subclass that overrides `_create_episode` has to return them too.
  created["episode"] = episode;
  created["episode_uuid"] = uuid;
  created["chunk_id"] = data["chunk_id"];
  created["document_id"] = data["document_id"];
  co_return created;
}

// The engine's search, within the store's group unless the caller names groups.
py::object search_call(py::handle self, py::handle text, py::dict kwargs) {
  py::object graphiti = engine(self);
  py::object index_name = self.attr("index_name");
  // Only the presence of `group_ids` counts, so a caller who passes it, even as None, switches the
  // default off. With index_name "docs" and no `group_ids` the search gets ["docs"]; with
  // index_name None it runs without a group filter.
  if (!index_name.is_none() && !kwargs.contains("group_ids")) {
    py::list groups;
    groups.append(index_name);
    kwargs["group_ids"] = groups;
  }
  return graphiti.attr("search")(text, **kwargs);
}

pyrt::Task query(py::object self, py::object text, py::kwargs kwargs) {
  py::object call = search_call(self, text, kwargs);
  co_return co_await pyrt::await_(std::move(call));
}

// Removes every episode that carries the chunk id: a chunk inserted twice has
// two episodes with the same ids, and removing only the first would leave the
// chunk searchable. Stops when the lookup finds none, or finds again an
// episode this call removed (a lookup that lags behind the removals, even one
// alternating between two episodes, cannot keep the loop going).
pyrt::Task delete_by_chunk_id(py::object self, py::object chunk_id, py::kwargs) {
  // Called for its check alone: without an engine the call fails here, before the lookup hook
  // runs.
  engine(self);
  // Locals still needed after a later co_await are declared pyrt::Held throughout these
  // coroutines, while an awaitable is moved straight into its await. Keep to that when adding a
  // step. The uuids go into a set, so the hook has to return hashable values.
  pyrt::Held<py::set> removed;
  for (;;) {
    py::object lookup = pyrt::call_method(self, pyrt::name<"_get_episode_uuid_by_chunk_id">(), chunk_id);
    pyrt::Held<py::object> uuid = co_await pyrt::await_(std::move(lookup));
    // Two episodes A and B take three lookups: A is removed, B is removed, and the third lookup
    // gives None. Were the third to give A again, the set would end the loop without a second
    // removal of A.
    if (!truthy(uuid) || removed.contains(uuid)) break;
    py::object removal = engine(self).attr("remove_episode")(uuid);
    co_await pyrt::await_(std::move(removal));
    // Added only once the removal has succeeded. A removal that raises leaves the loop at once,
    // with the episodes removed before it gone and the others in place.
    removed.add(uuid);
  }
  co_return py::none();
}

// All removals at once; the failures reported together once every one has ended.
py::object remove_all_call(py::handle self, py::handle uuids) {
  // With return_exceptions set, gather waits for all the removals and puts an exception in the
  // place of its result. Outcome i belongs to uuid i, which the rollback in
  // process_episode_results depends on. No uuids give an empty result list.
  py::object remove = engine(self).attr("remove_episode");
  py::list calls;
  for (py::handle uuid : py::reinterpret_borrow<py::iterable>(uuids)) calls.append(remove(uuid));
  return asyncio_gather()(*calls, py::arg("return_exceptions") = true);
}

pyrt::Task delete_by_document_id(py::object self, py::object document_id, py::kwargs) {
  engine(self);
  py::object lookup = pyrt::call_method(self, pyrt::name<"_get_episode_uuids_by_document_id">(), document_id);
  pyrt::Held<py::object> uuids = co_await pyrt::await_(std::move(lookup));
  // A document without episodes is not an error, so deleting the same document a second time does
  // nothing.
  if (uuids.is_none() || !truthy(uuids)) co_return py::none();
  py::object gathered = remove_all_call(self, uuids);
  py::object outcomes = co_await pyrt::await_(std::move(gathered));
  py::list errors;
  for (py::handle outcome : outcomes)
    if (PyObject_IsInstance(outcome.ptr(), PyExc_Exception) == 1) errors.append(outcome);
  if (py::len(errors) == 0) co_return py::none();
  // Two failures "a" and "b" read "Failed to remove 2 episode(s): a; b". Only the first can be
  // chained as the cause, so the message is the place where the others show.
  std::string message = "Failed to remove " + std::to_string(py::len(errors)) + " episode(s): ";
  for (size_t i = 0; i < py::len(errors); ++i) message += (i ? "; " : "") + text_of(errors[i]);
  pyrt::raise_from(PyExc_RuntimeError, message, errors[0]);
}

// The hook call recording the ids of one created episode.
py::object record_call(py::handle self, py::handle created) {
  // The arguments go by position: uuid, chunk id, document id. An implementation of the hook has
  // to take them in that order.
  return pyrt::call_method(self, pyrt::name<"_store_custom_ids_on_episode">(), created["episode_uuid"],
                           created["chunk_id"], created["document_id"]);
}

// The index points into the records, not into the created episodes. Results keep the order of the
// records, so for results [ok, error, ok] index 1 finds the record of the chunk that failed.
[[noreturn]] void insertion_failed(py::handle records, size_t index, py::handle error) {
  pyrt::raise_from(PyExc_RuntimeError,
                   "Failed to insert chunk " + text_of(records[py::int_(index)]["chunk_id"]) + ": " + text_of(error),
                   error);
}

// Records the ids of every created episode, in chunk order. When a chunk
// failed, the call takes back what it made before raising the first failure:
// every episode it created is removed, so a retry adds one copy of each
// chunk; an episode that cannot be removed gets its ids recorded, so that
// deletion by chunk or document still reaches it.
pyrt::Task process_episode_results(py::object self, py::object episode_results, py::object episode_data_list) {
  // The entries of `created` keep chunk order but close up over failures. Results [a, E1, b, E2]
  // leave created as [a, b], failure as E1 and failed_at as 1; E2 is dropped, as only the first
  // failure is raised.
  pyrt::Held<py::list> created;
  pyrt::Held<py::object> failure = py::none();
  size_t failed_at = 0;
  const size_t count = py::len(episode_results);
  for (size_t i = 0; i < count; ++i) {
    py::object entry = episode_results[py::int_(i)];
    if (PyObject_IsInstance(entry.ptr(), PyExc_Exception) != 1) {
      created.append(entry);
    } else if (failure.is_none()) {
      failure = entry;
      failed_at = i;
    }
  }
  // Both lists are filled in one pass over `created`, so position i means the same episode in all
  // three. The rollback below uses a position in the removal outcomes to index `created`.
  pyrt::Held<py::list> episodes;
  pyrt::Held<py::list> uuids;
  for (size_t i = 0; i < py::len(created); ++i) {
    py::object entry = created[i];
    episodes.append(entry["episode"]);
    uuids.append(entry["episode_uuid"]);
  }
  if (failure.is_none()) {
    // Recorded one at a time, each awaited before the next begins. This starts only when no chunk
    // failed, so a call about to be taken back writes no ids first.
    for (size_t i = 0; i < py::len(created); ++i) {
      py::object record = record_call(self, created[i]);
      co_await pyrt::await_(std::move(record));
    }
    co_return py::make_tuple(py::list(episodes), py::list(uuids));
  }
  // When every chunk failed, uuids is empty, the gather yields an empty list and the loop below
  // does nothing. The original failure is raised just the same.
  py::object gathered = remove_all_call(self, uuids);
  pyrt::Held<py::object> gathered_outcomes = co_await pyrt::await_(std::move(gathered));
  pyrt::Held<py::list> outcomes = py::list(gathered_outcomes);
  for (size_t i = 0; i < py::len(outcomes); ++i) {
    // Outcomes [None, error] for uuids [u1, u2] mean u1 is gone and u2 is still in the graph, so
    // only created[1] has its ids recorded.
    if (PyObject_IsInstance(py::object(outcomes[i]).ptr(), PyExc_Exception) != 1) continue;
    py::object record = record_call(self, created[i]);
    co_await pyrt::await_(std::move(record));
  }
  // Last on purpose: raising any earlier would skip the clean-up above.
  insertion_failed(episode_data_list, failed_at, failure);
}

// The episode data record of each chunk; an incomplete chunk refuses the whole call.
py::list episode_records(py::handle chunks, py::handle source_description) {
  py::list records;
  for (py::handle chunk : py::reinterpret_borrow<py::iterable>(chunks)) {
    py::object chunk_id = chunk.attr("id");
    py::object metadata = chunk.attr("metadata");
    py::object document_id = py::none();
    // Missing or empty metadata leaves document_id None, so such a chunk ends in the ValueError
    // below and not in an attribute error on None.
    if (!metadata.is_none() && truthy(metadata)) document_id = metadata.attr("get")("document_id");
    py::object text = chunk.attr("content");
    // Zero, an empty string and None all count as missing. The records are built in full before
    // the first creation starts, so this error leaves no episode behind.
    if (!truthy(chunk_id) || !truthy(document_id) || !truthy(text)) throw py::value_error(kIncompleteChunk);
    py::dict record;
    record["chunk_id"] = chunk_id;
    record["document_id"] = document_id;
    // Document "d1" and chunk "c7" give the name "d1_c7". Without a source description, the source
    // below becomes "Document: d1".
    record["episode_name"] = py::str(text_of(document_id) + "_" + text_of(chunk_id));
    record["text"] = text;
    record["chunk_source"] = truthy(source_description) ? py::reinterpret_borrow<py::object>(source_description)
                                                         : py::str("Document: " + text_of(document_id));
    records.append(record);
  }
  return records;
}

// Every episode created at once; each failure becomes its record's result.
py::object create_all_call(py::handle self, py::handle chunks, py::dict kwargs, py::list& records) {
  // Popped, not just read, because the remaining keywords are forwarded to `_create_episode`. Left
  // in, `source_description` would clash with the one add_episode_call sets, and `reference_time`
  // with the argument passed by position.
  py::object source_description = kwargs.attr("pop")("source_description", py::none());
  // The default is a timezone-aware UTC time taken once, so all episodes of one call share it. The
  // test is for presence, so a caller's explicit None is passed on as it is.
  py::object reference_time = kwargs.contains("reference_time")
                                  ? kwargs.attr("pop")("reference_time")
                                  : datetime_datetime().attr("now")(datetime_timezone().attr("utc"));
  // Filled through the reference so that the caller still has the records after the gather; the
  // calls below follow the same order, which ties result i to record i.
  records = episode_records(chunks, source_description);
  py::object create = self.attr("_create_episode");
  py::list calls;
  for (py::handle record : records) calls.append(create(record, reference_time, **kwargs));
  return asyncio_gather()(*calls, py::arg("return_exceptions") = true);
}

pyrt::Task insert(py::object self, py::object chunks, py::kwargs kwargs) {
  // Checked before the empty case, so a store without an engine refuses even an empty insert.
  engine(self);
  // None and an empty list both give the same two-key result as a full insert, with empty lists,
  // so callers need no special case.
  if (chunks.is_none() || !truthy(chunks)) {
    py::dict empty;
    empty["episodes"] = py::list();
    empty["episode_uuids"] = py::list();
    co_return empty;
  }
  pyrt::Held<py::list> records;
  py::object gathered = create_all_call(self, chunks, kwargs, records);
  pyrt::Held<py::object> results = co_await pyrt::await_(std::move(gathered));
  py::object process = pyrt::call_method(self, pyrt::name<"_process_episode_results">(), results, records);
  py::object pair = co_await pyrt::await_(std::move(process));
  // The pair is (episodes, uuids). A return from the step above means no chunk failed, so
  // episodes[i] and episode_uuids[i] both belong to chunk i.
  py::dict out;
  out["episodes"] = pair[py::int_(0)];
  out["episode_uuids"] = pair[py::int_(1)];
  co_return out;
}

// The body of the abstract hooks. The parameter pack lets one template serve hooks of different
// lengths, from the single id of the lookups to the three values of the recording hook.
template <typename... Params>
pyrt::Task not_implemented(py::object, Params...) {
  // The co_return after this line is what makes the function a coroutine, as its pyrt::Task return
  // type needs.
  pyrt::raise_not_implemented();
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store.graphiti_graph_rag_data_store",
            "The graph-RAG store on the Graphiti temporal knowledge-graph engine.") {
  m.attr("_GRAPHITI_NOT_INITIALIZED_MSG") = py::str(kNotInitialized);
  pyrt::document(m, "_GRAPHITI_NOT_INITIALIZED_MSG", "The message of every operation refused without an engine.");
  // Fetched while the class is being built, because it serves as the default value of the
  // `reranker` parameter; the enum therefore has to be available when this module is loaded.
  py::object none_type = graph_utils_RerankerType().attr("NONE");
  pyrt::ClassBuilder cls(m, "GraphitiGraphRAGDataStore",
                         "Keeps each chunk as an episode of the Graphiti engine, with the chunk and\n"
                         "document ids recorded on it, searches within the store's group and removes\n"
                         "episodes by chunk or by document. A graph back end builds the engine and\n"
                         "implements the four bookkeeping hooks.");
  // The abstract hooks are declared from the shared descriptions in `hooks`, the same ones a back
  // end passes to `override`. A change of a hook's parameters therefore has to be made there and
  // in each implementation.
  cls.base(graph_rag_Base())
      .abc()
      .annotate("_graphiti", "Any", "The engine, or None until a subclass builds it.")
      .annotate("index_name", "str | None", "The engine group id of the store's episodes.")
      .annotate("reranker", "GraphitiRerankerType", "The reranker choice, stored as given.")
      .method("__init__", &init, pyrt::arg("index_name", "str | None") = py::none(),
              pyrt::arg("reranker", "GraphitiRerankerType") = none_type, pyrt::arg("kwargs", "Any"),
              py::doc("Set the group and the reranker choice; no engine yet."), pyrt::result_type{"None"})
      .method("_get_cross_encoder", &get_cross_encoder,
              py::doc("A new reranker for the engine: the no-op reranker.\n\n"
                      "Raises:\n    ImportError: the engine is not installed.\n"
                      "    NotImplementedError: the language-model reranker was chosen."),
              pyrt::result_type{"Any"})
      .abstract_hook(hooks::store_custom_ids_on_episode,
                     &not_implemented<py::object, py::object, py::object>)
      .abstract_hook(hooks::get_episode_uuid_by_chunk_id, &not_implemented<py::object>)
      .abstract_hook(hooks::get_episode_uuids_by_document_id, &not_implemented<py::object>)
      .abstract_hook(hooks::execute_native_query, &not_implemented<py::object, py::object>)
      .method("_get_attr_value", &get_attr_value, pyrt::arg("obj", "Any"), pyrt::arg("key", "str"),
              py::doc("A mapping's entry or an object's attribute, None when missing."), pyrt::result_type{"Any"})
      .method("_create_episode", &create_episode, pyrt::arg("data", "dict[str, str]"),
              pyrt::arg("reference_time", "datetime"), pyrt::arg("kwargs", "Any"),
              py::doc("Add one episode to the engine.\n\n"
                      "Raises:\n    RuntimeError: the engine gave no episode or no uuid."),
              pyrt::result_type{"dict[str, Any]"})
      .method("query", &query, pyrt::arg("query", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("The engine's search result for ``query``, within the store's group unless\n"
                      "``group_ids`` is given."),
              pyrt::result_type{"list[dict[str, Any]]"})
      .method("delete_by_document_id", &delete_by_document_id, pyrt::arg("document_id", "str"),
              pyrt::arg("kwargs", "Any"),
              py::doc("Remove every episode of the document, all at once.\n\n"
                      "Raises:\n    RuntimeError: some removals failed (all are reported together)."),
              pyrt::result_type{"None"})
      .method("delete_by_chunk_id", &delete_by_chunk_id, pyrt::arg("chunk_id", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("Remove every episode that carries the chunk id."), pyrt::result_type{"None"})
      .method("_process_episode_results", &process_episode_results, pyrt::arg("episode_results", "list[Any]"),
              pyrt::arg("episode_data_list", "list[dict[str, str]]"),
              py::doc("Record the ids of each created episode, in chunk order. When a chunk failed,\n"
                      "the episodes created are removed (one that cannot be removed keeps its ids\n"
                      "recorded) and the first failure raises.\n\n"
                      "Raises:\n    RuntimeError: an episode was not created."),
              pyrt::result_type{"tuple[list[Any], list[str]]"})
      .method("insert", &insert, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("kwargs", "Any"),
              py::doc("Add one episode per chunk (all at once) and record the chunk and document ids;\n"
                      "when a chunk fails, the call's episodes are taken back before the error.\n\n"
                      "Reads ``source_description`` and ``reference_time`` from the keyword arguments;\n"
                      "the others reach every add-episode call.\n\n"
                      "Raises:\n    RuntimeError: no engine, or an episode was not created.\n"
                      "    ValueError: a chunk lacks its id, document id or content."),
              pyrt::result_type{"dict[str, list[Any]]"});
  // Fills the exported class reference. The constructor's super_ call reads it, and so does a back
  // end that names this class as its base, so it has to happen before either is used.
  cls.finish(store_class);
  pyrt::set_exports(m, {"GraphitiGraphRAGDataStore"});
}
