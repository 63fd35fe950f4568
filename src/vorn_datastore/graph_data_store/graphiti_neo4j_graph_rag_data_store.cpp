// vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store: the
// Graphiti graph-RAG store on Neo4j. The engine runs on its own Neo4j driver;
// the chunk and document ids are kept on the engine's Episodic nodes and read
// back in Cypher through the Neo4j client under that driver.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/graph_data_store/_support/hooks.hpp"
#include "vorn_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks::graphiti;

namespace {
namespace graphiti_neo4j_graph_rag_data_store_unit {

// Connects the Graphiti store to a Neo4j server: the constructor joins driver, model adapters and
// reranker into an engine, and the hooks become Cypher statements. A hook picks a statement and
// its parameters, `_execute_native_query` opens a session for it, reads all rows, closes the
// session and returns them. The ids written as properties of the Episodic nodes are what lookups
// and deletions later match on. Statements reach the server through the driver inside `_graphiti`,
// so the constructor has to finish before any of them runs.
pyrt::Exported& graphiti_Base = vorn::datastore::graph_rag::graphiti_graph_rag_data_store_class;
pyrt::Exported& graph_utils_RerankerType = vorn::datastore::graph_constants::graphiti_reranker_type_enum;

constexpr const char* kMissingEngine =
    "graphiti-core is required for GraphitiNeo4jGraphRAGDataStore. Install the extra dependency: vorn-datastore[kg]";
constexpr const char* kNoClient = "Neo4j driver not initialized";
constexpr const char* kQueryFailed = "Neo4j query execution failed: ";
// The keywords init passes to the engine itself. Keep the list in step with that call, or a
// duplicate will no longer get the error message built from it.
constexpr const char* kEngineKeywords[] = {"graph_driver", "llm_client", "embedder", "cross_encoder"};

// The property names here are repeated in the lookups and the index statements below and have to
// change together. If no node has the uuid, MATCH yields nothing and the statement ends without an
// error or a change.
constexpr const char* kStoreIds =
    "MATCH (e:Episodic {uuid: $uuid}) SET e.custom_chunk_id = $chunk_id, e.custom_document_id = $doc_id";
// There is no ORDER BY, so which of several matching nodes comes back is up to the server. One is
// enough for the base class's removal loop, which asks again after each removal.
constexpr const char* kUuidByChunk =
    "MATCH (e:Episodic {custom_chunk_id: $chunk_id}) RETURN e.uuid AS uuid LIMIT 1";
constexpr const char* kUuidsByChunk = "MATCH (e:Episodic {custom_chunk_id: $chunk_id}) RETURN e.uuid AS uuid";
constexpr const char* kUuidsByDocument = "MATCH (e:Episodic {custom_document_id: $doc_id}) RETURN e.uuid AS uuid";
constexpr const char* kIndexStatements[] = {
    "CREATE INDEX episodic_chunk_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_chunk_id)",
    "CREATE INDEX episodic_doc_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_document_id)"};

pyrt::ClassRef store_class;

// One class of the engine or of its adapters; a missing one is the store's ImportError.
py::object engine_class(const char* module, const char* name) {
  // A module that loads but lacks the name raises AttributeError, which is reported in the same
  // way as a missing module. Other errors pass through unchanged.
  try {
    return py::module_::import(module).attr(name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    pyrt::raise_from(PyExc_ImportError, kMissingEngine, error);
  }
}

void init(py::object self, py::object url, py::object username, py::object password, py::object database,
          py::object lm_invoker, py::object em_invoker, py::object index_name, py::object reranker, py::kwargs kwargs) {
  // Has to come first: it resets `_graphiti` to None and stores the reranker choice that
  // `_get_cross_encoder` reads below. The further keyword arguments are held back, as they are
  // meant for the engine and not for the base class.
  pyrt::super_(store_class, self).attr("__init__")(py::arg("index_name") = index_name, py::arg("reranker") = reranker);
  // All four classes are resolved before the driver is created, so a missing dependency is
  // reported before any driver exists.
  py::object graphiti = engine_class("graphiti_core", "Graphiti");
  py::object driver_class = engine_class("graphiti_core.driver.neo4j_driver", "Neo4jDriver");
  py::object em_adapter =
      engine_class("vorn_datastore.graph_data_store.utils.graphiti_em_invoker_adapter", "GraphitiEMInvokerAdapter");
  py::object lm_adapter =
      engine_class("vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter", "GraphitiLMInvokerAdapter");
  // Without an invoker, None is handed to the engine and no adapter is built around it. The
  // embedder is treated alike.
  py::object llm_client = lm_invoker.is_none() ? py::none() : lm_adapter(lm_invoker);
  py::object embedder = em_invoker.is_none() ? py::none() : em_adapter(em_invoker);
  py::dict driver_args;
  driver_args["uri"] = url;
  driver_args["user"] = username;
  driver_args["password"] = password;
  // Left out when None, so that the driver's own default for the database applies.
  if (!database.is_none()) driver_args["database"] = database;
  py::object driver = driver_class(**driver_args);
  py::object cross_encoder = pyrt::call_method(self, pyrt::name<"_get_cross_encoder">());
  // Tested ahead of the call so that the message names the keyword in Python's usual form: passing
  // `embedder=` gives "Graphiti() got multiple values for keyword argument 'embedder'".
  for (const char* keyword : kEngineKeywords)
    if (kwargs.contains(keyword))
      throw py::type_error(std::string("Graphiti() got multiple values for keyword argument '") + keyword + "'");
  self.attr("_graphiti") = graphiti(py::arg("graph_driver") = driver, py::arg("llm_client") = llm_client,
                                    py::arg("embedder") = embedder, py::arg("cross_encoder") = cross_encoder, **kwargs);
}

[[noreturn]] void query_failed(py::handle error) {
  pyrt::raise_from(PyExc_RuntimeError, kQueryFailed + py::str(error).cast<std::string>(), error);
}

// Errors other than cancellation (and the like) are wrapped.
void check(const pyrt::Outcome& outcome) {
  if (outcome) return;
  // asyncio's CancelledError derives from BaseException and not from Exception, so it is raised as
  // it is. Wrapped in a RuntimeError, a cancellation would look like a failed query to the event
  // loop and to callers.
  if (!outcome.matches(PyExc_Exception)) outcome.raise();
  query_failed(outcome.error);
}

// The session of one statement, on the database the engine's driver writes to.
py::object open_session(py::handle self) {
  py::object driver = self.attr("_graphiti").attr("driver");
  py::object client = driver.attr("client");
  if (client.is_none()) {
    PyErr_SetString(PyExc_RuntimeError, kNoClient);  // wrapped by the caller, as every failure
    throw py::error_already_set();
  }
  // Follows the engine's driver, so the ids are written to the database that holds the episodes.
  // Without a database name the session is opened with no argument and uses the client's default.
  py::object database = py::getattr(driver, "_database", py::none());
  if (database.is_none()) return client.attr("session")();
  return client.attr("session")(py::arg("database") = database);
}

// The Python error a synchronous step raised, as an outcome.
template <typename F>
pyrt::Outcome attempt(F&& step) {
  // Storing the error instead of letting it fly lets execute_native_query close the session first
  // and raise afterwards.
  try {
    return pyrt::Outcome{step(), py::object()};
  } catch (py::error_already_set& error) {
    return pyrt::Outcome{py::none(), error.value()};
  }
}

pyrt::Task execute_native_query(py::object self, py::object query, py::object parameters) {
  // Written out by hand, this follows Python's `async with`. If opening or entering the session
  // fails, the error is raised right away and `__aexit__` is not called; once entered, the outcome
  // of the statement is kept until the session has been closed.
  pyrt::Held<pyrt::Outcome> session = attempt([&] { return open_session(self); });
  check(session);
  py::object enter = session.value.attr("__aenter__")();
  pyrt::Held<pyrt::Outcome> entered = co_await pyrt::try_await(std::move(enter));
  check(entered);
  pyrt::Held<pyrt::Outcome> rows;
  {
    // A call can fail twice over: when it is made and when its awaitable is awaited. Hence attempt
    // for the first and try_await for the second, here and for data().
    pyrt::Held<pyrt::Outcome> run = attempt([&] { return session.value.attr("run")(query, parameters); });
    // Starts as the outcome of the call itself, so a `run` that failed at once falls through to
    // the error branch without an await.
    pyrt::Held<pyrt::Outcome> result = run;
    if (run) {
      py::object awaitable = std::move(run.value);
      result = co_await pyrt::try_await(std::move(awaitable));
    }
    if (result) {
      // The rows are fetched while the session is open, because a Neo4j result can no longer be
      // read once its session is closed.
      pyrt::Held<pyrt::Outcome> data = attempt([&] { return result.value.attr("data")(); });
      if (data) {
        py::object awaitable = std::move(data.value);
        rows = co_await pyrt::try_await(std::move(awaitable));
      } else {
        rows = data;
      }
    } else {
      rows = result;
    }
  }
  // `__aexit__` gets three Nones after success, or the type, value and traceback of the error. Its
  // return value is not consulted, so it cannot suppress the error.
  py::object exit_call = rows ? session.value.attr("__aexit__")(py::none(), py::none(), py::none())
                              : session.value.attr("__aexit__")(py::type::of(rows.error), rows.error,
                                                                rows.error.attr("__traceback__"));
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(exit_call));
  // The statement's error comes before the closing error, since it is the likelier cause when both
  // fail. A failure to close is still raised after a statement that succeeded.
  check(rows);
  check(closed);
  co_return std::move(rows.value);
}

// The keys have to equal the $names in the statement: {"chunk_id", "c7"} fills $chunk_id. Values
// travel beside the text and are not pasted into it, so quotes in an id need no escaping.
py::dict parameters(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict out;
  for (const auto& [key, value] : items) out[key] = value;
  return out;
}

// Goes through the Python method on `self`, so a subclass that overrides `_execute_native_query`
// serves the hooks, the chunk deletion and the index creation alike.
py::object statement(py::handle self, const char* text, py::dict values) {
  return pyrt::call_method(self, pyrt::name<"_execute_native_query">(), py::str(text), values);
}

pyrt::Task store_custom_ids_on_episode(py::object self, py::object episode_uuid, py::object chunk_id,
                                       py::object document_id) {
  py::object call =
      statement(self, kStoreIds, parameters({{"uuid", episode_uuid}, {"chunk_id", chunk_id}, {"doc_id", document_id}}));
  co_await pyrt::await_(std::move(call));
  co_return py::none();
}

pyrt::Task get_episode_uuid_by_chunk_id(py::object self, py::object chunk_id) {
  py::object call = statement(self, kUuidByChunk, parameters({{"chunk_id", chunk_id}}));
  py::object rows = co_await pyrt::await_(std::move(call));
  // None is the answer that ends the base class's removal loop.
  if (py::len(rows) == 0) co_return py::none();
  co_return rows[py::int_(0)].attr("get")("uuid");
}

// The chunk lookup as registered here (set by the module body).
PyObject* native_uuid_by_chunk = nullptr;

// Every episode of the chunk (a chunk inserted twice has two) found by one
// statement and removed one after another. A subclass that looks episodes up
// its own way, or a store without its engine, takes the base's removal.
pyrt::Task delete_by_chunk_id(py::object self, py::object chunk_id, py::kwargs kwargs) {
  // Looked up on the type, where an inherited function is the very object the module body stored.
  // A subclass with its own lookup yields a different object, and the fixed statement below could
  // then miss the episodes its lookup would find.
  const bool own_lookup =
      py::object(py::type::of(self).attr("_get_episode_uuid_by_chunk_id")).ptr() == native_uuid_by_chunk;
  // Without an engine, the base method raises its usual "not initialized" error. The super_ call
  // starts above this class, so it does not come back to this function.
  if (!own_lookup || py::object(self.attr("_graphiti")).is_none()) {
    py::object call = pyrt::super_(store_class, self).attr("delete_by_chunk_id")(chunk_id, **kwargs);
    co_return co_await pyrt::await_(std::move(call));
  }
  py::object call = statement(self, kUuidsByChunk, parameters({{"chunk_id", chunk_id}}));
  // The full list is read before the first removal, so the removals cannot affect what the lookup
  // finds, and one query does the work of the base class's query per episode.
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  pyrt::Held<py::list> uuids;
  for (py::handle row : rows) {
    py::object uuid = row.attr("get")("uuid");
    if (PyObject_IsTrue(uuid.ptr()) == 1) uuids.append(uuid);
  }
  // Each removal is awaited before the next begins, so the first failure ends the call. The
  // episodes after it keep their ids, and a repeated call finds them again.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(uuids.ptr()); ++i) {
    py::object removal = self.attr("_graphiti").attr("remove_episode")(uuids[py::int_(i)]);
    co_await pyrt::await_(std::move(removal));
  }
  co_return py::none();
}

pyrt::Task get_episode_uuids_by_document_id(py::object self, py::object document_id) {
  // No matching node gives an empty list, which the base class's document deletion takes as
  // nothing to do. Rows without a uuid are left out, as there would be nothing to remove by.
  py::object call = statement(self, kUuidsByDocument, parameters({{"doc_id", document_id}}));
  py::object rows = co_await pyrt::await_(std::move(call));
  py::list uuids;
  for (py::handle row : rows) {
    py::object uuid = row.attr("get")("uuid");
    if (PyObject_IsTrue(uuid.ptr()) == 1) uuids.append(uuid);
  }
  co_return uuids;
}

// The constructor does not call this; it is for the caller to run. The lookups give the same rows
// without the indexes, which only spare the server a scan of the Episodic nodes.
pyrt::Task create_required_indexes(py::object self) {
  for (const char* text : kIndexStatements) {
    py::object call = statement(self, text, py::dict());
    co_await pyrt::await_(std::move(call));
  }
  co_return py::none();
}

PYRT_MODULE("vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store",
            "The Graphiti graph-RAG store on Neo4j.") {
  py::object none_type = graph_utils_RerankerType().attr("NONE");
  pyrt::ClassBuilder cls(m, "GraphitiNeo4jGraphRAGDataStore",
                         "The Graphiti graph-RAG store on a Neo4j server: the engine runs on its own\n"
                         "Neo4j driver with the inference invokers as its model clients; the chunk and\n"
                         "document ids live on the engine's Episodic nodes (``custom_chunk_id``,\n"
                         "``custom_document_id``).");
  // Asks for the finished base class, so the module that defines it has to be loadable at this
  // point.
  cls.base(graphiti_Base())
      .method("__init__", &init, pyrt::arg("url", "str"), pyrt::arg("username", "str"), pyrt::arg("password", "str"),
              pyrt::arg("database", "str | None") = py::none(), pyrt::arg("lm_invoker", "BaseLMInvoker | None") = py::none(),
              pyrt::arg("em_invoker", "BaseEMInvoker | None") = py::none(),
              pyrt::arg("index_name", "str | None") = py::none(),
              pyrt::arg("reranker", "GraphitiRerankerType") = none_type, pyrt::arg("kwargs", "Any"),
              py::doc("Build the engine on Neo4j; further keyword arguments reach the engine.\n\n"
                      "Raises:\n    ImportError: the engine is not installed.\n"
                      "    NotImplementedError: the language-model reranker was chosen."),
              pyrt::result_type{"None"})
      .override(hooks::store_custom_ids_on_episode, &store_custom_ids_on_episode,
                "Set ``custom_chunk_id`` and ``custom_document_id`` on the episode's node.")
      .override(hooks::get_episode_uuid_by_chunk_id, &get_episode_uuid_by_chunk_id,
                "The uuid of the first episode node that carries the chunk id, or None.")
      .override(hooks::get_episode_uuids_by_document_id, &get_episode_uuids_by_document_id,
                "The uuids of the episode nodes that carry the document id, in the server's order.")
      .override(hooks::execute_native_query, &execute_native_query,
                "Run one Cypher statement on a session of its own; one mapping per row.\n\n"
                "Raises:\n    RuntimeError: the statement failed (chained to its cause).")
      .method("create_required_indexes", &create_required_indexes,
              py::doc("Create the indexes on the episodes' chunk and document ids (harmless when they exist)."),
              pyrt::result_type{"None"});
  cls.method("delete_by_chunk_id", &delete_by_chunk_id, pyrt::arg("chunk_id", "str"), pyrt::arg("kwargs", "Any"),
             pyrt::result_type{"None"},
             "Remove every episode that carries the chunk id (a chunk inserted twice has two),\n"
             "found by one statement and removed one after another.");
  // finish has to run first: it fills store_class for the super_ calls and creates the class whose
  // lookup function is stored next. The release gives up ownership without dropping the reference,
  // so the raw pointer stays valid for the comparison in delete_by_chunk_id.
  py::object made = cls.finish(store_class);
  // kept for the life of the process
  native_uuid_by_chunk = py::object(made.attr("_get_episode_uuid_by_chunk_id")).release().ptr();
  pyrt::set_exports(m, {"GraphitiNeo4jGraphRAGDataStore"});
}

}  // namespace graphiti_neo4j_graph_rag_data_store_unit
}  // namespace
