// vorn_datastore.graph_data_store.neo4j_graph_data_store: Neo4jGraphDataStore,
// the store-per-engine graph interface on one asynchronous Neo4j driver. Every
// operation reaches the server through `query`: each attempt a fresh session
// on the default database, the statement as its auto-commit transaction, under
// the store's retry policy. Names written into a statement are checked; every
// value travels as a parameter.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/schema/graph.hpp"
#include "vorn_core/utils/retry.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/neo4j/_support/statements.hpp"
#include "vorn_datastore/graph_data_store/graph_data_store.hpp"
#include "vorn_datastore/graph_data_store/neo4j_graph_data_store.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
using pyrt::arg;
using namespace vorn::datastore::neo4j;

namespace {
namespace neo4j_graph_data_store_unit {

// Implements a graph store whose operations all end in one statement path to a Neo4j server. The
// constructor makes the driver and a retry policy and keeps both on the instance. Writes, deletes
// and traversal build their statements in shared helpers and come back through query, which wraps
// the statement in a closure and gives that to the retry helper. Each call of the closure opens a
// new session, runs the statement and reads its rows before the session closes. The module body
// registers the class and then records its native query, which send needs to recognise a
// subclass's replacement.
pyrt::Exported& core_RetryConfig = vorn::core_lib::retry_config_class;
// the driver library, loaded by the first construction after the optional-package check
pyrt::Lazy neo4j_AsyncGraphDatabase{"neo4j", "AsyncGraphDatabase"};
// Resolved when first called, which happens when a store is constructed without a retry policy of
// its own.
pyrt::Lazy neo4j_ServiceUnavailable{"neo4j.exceptions", "ServiceUnavailable"};

// Used as the registered default of max_connection_pool_size. The constructor passes on whatever
// value it receives and does not fall back to this one itself.
constexpr long kDefaultPoolSize = 100;

// Sets the two attributes the other methods rely on, driver and retry_config. The driver comes
// first, so if making it raises, neither is set.
void init(py::object self, py::object uri, py::object user, py::object password, py::object max_connection_pool_size,
          py::object retry_config, py::kwargs kwargs) {
  // Has to precede the first use of the lazy driver import, so that a missing package is reported
  // by this check and not by a bare import failure.
  vorn::core_lib::check_optional_packages(py::str("neo4j"), py::str("neo4j"));
  // The next assignment would silently replace a caller's auth entry, so the clash is raised
  // first, in the form Python uses for a doubled keyword argument.
  if (kwargs.contains("auth"))
    throw py::type_error("AsyncGraphDatabase.driver() got multiple values for keyword argument 'auth'");
  kwargs["auth"] = py::make_tuple(user, password);
  // Cannot clash with an entry of the same name: it is a named parameter of the constructor, so
  // Python never leaves it in kwargs.
  kwargs["max_connection_pool_size"] = max_connection_pool_size;
  self.attr("driver") = neo4j_AsyncGraphDatabase().attr("driver")(uri, **kwargs);
  // Applies to None alone. A policy given by the caller is stored as it is, without merging in
  // these defaults.
  if (retry_config.is_none()) {
    // A new list for each store, so changing one store's default policy does not affect another's.
    py::list retried;
    retried.append(neo4j_ServiceUnavailable());
    retry_config = py::reinterpret_borrow<py::object>(core_RetryConfig())(
        py::arg("max_retries") = 3, py::arg("base_delay") = 0.5, py::arg("max_delay") = 5.0,
        py::arg("retry_on_exceptions") = retried);
  }
  // query reads this attribute on each call, so a replaced policy applies from the next query on.
  self.attr("retry_config") = retry_config;
}

// --- the one statement path ---------------------------------------------------------

// Inside the session: run the statement (auto-commit) and read every record's data.
pyrt::Task run_and_read(py::object session, py::object query, py::object params) {
  // The parameters go in as one positional mapping and not as keywords, so a statement parameter
  // may be called "query" or "parameters" without colliding with the driver's own argument names.
  py::object run_call = session.attr("run")(query, params);
  pyrt::Held<> result = co_await pyrt::await_(std::move(run_call));
  // The rows must be read here, while the session is still open: closing a session discards
  // whatever its result has not delivered. What leaves this function is plain data that no longer
  // depends on the session.
  py::object data_call = result.attr("data")();
  co_return co_await pyrt::await_(std::move(data_call));
}

// One attempt: a fresh session on the default database, closed when the attempt ends.
pyrt::Task execute_query(py::object self, py::object query, py::object params) {
  // No database is named, which selects the default one. The session is held in the frame because
  // it is needed both by the body and by async_with across the suspension.
  pyrt::Held<> session = py::object(self.attr("driver")).attr("session")();
  // async_with takes a Python awaitable, so the inner task is wrapped into one. wrap_task hands
  // over a new reference, and reinterpret_steal takes ownership of it without adding another.
  py::object body = py::reinterpret_steal<py::object>(pyrt::detail::wrap_task(run_and_read(session, query, params)));
  // The session's exit runs whether the body returns or raises, so a failed attempt does not leave
  // its session open for the next one.
  co_return co_await async_with(session, std::move(body));
}

// The callable that the retry helper invokes for each attempt. Its captures are, in order, the
// store, the statement and the parameters, and that order must match the list given to
// pyrt::closure in query_.
PyObject* execute_query_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // The count is read through PyVectorcall_NARGS because nargsf can also carry a flag bit. On
  // misuse the function follows the C calling convention: it sets a Python error and returns null.
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_execute_query() takes no arguments");
    return nullptr;
  }
  (void)args;
  // The captures belong to the closure, which may be called again for another attempt. Each call
  // therefore takes references of its own and leaves the captures in place.
  auto obj = [&](int i) { return py::reinterpret_borrow<py::object>(captures[i]); };
  // A new task for every call. A coroutine can be awaited just once, so a retry could not reuse
  // the one from the failed attempt.
  return pyrt::detail::wrap_task(execute_query(obj(0), obj(1), obj(2))).ptr();
}

// Packs the call into a closure and leaves the looping to the retry helper. A retry runs the whole
// statement again in a new session, so a writing statement should tolerate being repeated.
pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  py::object attempt;
  {
    // None and an empty mapping both become a new empty dict. Otherwise the caller's own object is
    // passed on without a copy and is shared by all attempts, so it should not be changed while
    // the query is running.
    py::object params = (!parameters.is_none() && pyrt::truth(parameters)) ? parameters : py::dict();
    attempt = pyrt::closure(&execute_query_body, {self, query, params});
  }
  // Read once per query, so every attempt of this call follows the same policy even if the
  // attribute is replaced meanwhile.
  pyrt::Held<> retry_config = self.attr("retry_config");
  co_return co_await vorn::core_lib::retry(std::move(attempt), retry_config);
}

// Unlike the Nebula store's close, this one awaits the driver, whose close is asynchronous. It is
// not run under the retry policy.
pyrt::Task close_store(py::object self) {
  py::object close_call = py::object(self.attr("driver")).attr("close")();
  co_await pyrt::await_(std::move(close_call));
  co_return py::none();
}

// Neo4jGraphDataStore.query as registered (set by the module body).
PyObject* native_query = nullptr;

// The store's own `query`, through the instance: the native body at once
// unless the instance's class replaced it.
pyrt::Task send(py::object self, std::string statement, py::dict params) {
  // Writes and deletes receive this function as their way to the server, so a subclass that
  // replaces query also sees the statements they send.
  co_return co_await send_through(&query_, native_query, std::move(self), std::move(statement), std::move(params));
}

// --- writes and traversal -----------------------------------------------------------

// A relationship's statement matches both ends in one pattern; a returned column
// is taken even when None.
constexpr RelationshipStyle kRelationshipStyle{false, false};

// Resolves a node object or the older separate arguments into label, identifier key, identifier
// value and properties, then merges. The node given is not passed on, so the result comes from the
// stored row and is never the caller's object.
pyrt::Task upsert_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value,
                       py::object properties, py::object node) {
  // Held keeps the tuple in the coroutine frame during the suspension below. A call whose
  // arguments do not fit fails here, before any statement is built.
  pyrt::Held<py::tuple> args = caps::resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node, 1,
                                                  vorn::datastore::graph_store::kReceiver);
  pyrt::Task merge = merge_node(&send, std::move(self), args[0], args[1], args[2], args[3]);
  co_return co_await std::move(merge);
}

// Works like upsert_node with six resolved parts: key and value of the source, the relation, key
// and value of the target, and the properties. The edge given is not passed to the merge.
pyrt::Task upsert_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value,
                               py::object properties, py::object edge) {
  pyrt::Held<py::tuple> args = caps::resolve_upsert_relationship_args(node_source_key, node_source_value, relation,
                                                          node_target_key, node_target_value, properties, edge, 1,
                                                          vorn::datastore::graph_store::kReceiver);
  // The indices follow the order in which the resolver returns the parts, so a change there must
  // be repeated here.
  pyrt::Task merge = merge_relationship(&send, kRelationshipStyle, std::move(self), args[0], args[1], args[2],
                                        args[3], args[4], args[5]);
  co_return co_await std::move(merge);
}

// Here the identifier key counts, unlike in the Nebula store: nodes are found by label and a
// property value, so one call can match and delete several nodes.
pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  co_return co_await remove_node(&send, "n", std::move(self), std::move(label), std::move(identifier_key),
                                 std::move(identifier_value));
}

// Both ends are matched by key and value. The deletion travels through send and so runs under the
// retry policy like any other statement.
pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  co_return co_await remove_relationship(&send, "r", true, std::move(self), std::move(node_source_key),
                                         std::move(node_source_value), std::move(relation),
                                         std::move(node_target_key), std::move(node_target_value));
}

// Hands over two method names instead of functions. "_build_cypher_query" and "query" must
// therefore stay equal to the names registered below; renaming either there requires the same
// change here.
pyrt::Task traverse_graph(py::object self, py::object node_properties, py::object extracted_node_properties,
                          py::object extracted_relationship_properties, py::object depth) {
  co_return co_await traverse(std::move(self), std::move(node_properties), std::move(extracted_node_properties),
                              std::move(extracted_relationship_properties), std::move(depth),
                              pyrt::name<"_build_cypher_query">(), pyrt::name<"query">());
}

// Registers the class and then completes the setup that send depends on. Making the class contacts
// no server and does not need the driver library.
PYRT_MODULE("vorn_datastore.graph_data_store.neo4j_graph_data_store", "The Neo4j graph data store.") {
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "Neo4jGraphDataStore",
                         "Graph data store on one Neo4j server through the asynchronous driver. Every\n"
                         "operation runs through ``query``: each attempt a fresh session on the default\n"
                         "database, the statement as its auto-commit transaction, under ``retry_config``.\n"
                         "Labels, relationship types and property keys written into a statement must\n"
                         "match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError \"Invalid <kind>: <name>\", nothing\n"
                         "sent); values always travel as parameters. Driver errors pass unchanged.");
  // The kwargs entry must stay last, matching the trailing py::kwargs of init. The static methods
  // expose the steps of the traversal: the where clause with its parameters, the property
  // selections, the statement, and the merging of rows. The first is numbered by position, so two
  // properties give $start_prop_0 and $start_prop_1.
  cls.base(vorn::datastore::graph_store::base_graph_data_store_class())
      .annotate("driver", "AsyncDriver")
      .annotate("retry_config", "RetryConfig")
      .method("__init__", &init, arg("uri", "str"), arg("user", "str"), arg("password", "str"),
              arg("max_connection_pool_size", "int") = py::int_(kDefaultPoolSize),
              arg("retry_config", "RetryConfig | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Make the driver for ``uri`` with ``(user, password)``, the pool size and the extra\n"
              "driver settings; contacts no server (the driver library loads here). Without a\n"
              "policy, ServiceUnavailable is retried 3 times (0.5 s, at most 5 s apart).\n\n"
              "Raises:\n"
              "    TypeError: an extra setting named ``auth``.")
      .override(hooks::graph_store::upsert_node, &upsert_node,
                "MERGE the node by label and identifier, adding ``properties``; a new Node of the\n"
                "requested label from the stored properties, None when no row came back.\n"
                "ValueError when ``properties`` would set the identifier property to None.")
      .override(hooks::graph_store::upsert_relationship, &upsert_relationship,
                "MERGE a relationship from every source to every target node matched by its\n"
                "identifying property (of any label); a new Edge from the first row, None when an\n"
                "end is missing.")
      .override(hooks::graph_store::delete_node, &delete_node,
                "Delete the matching nodes with their relationships; whether one was deleted.")
      .override(hooks::graph_store::delete_relationship, &delete_relationship,
                "Delete the ``relation`` relationships from the source to the target node (an empty\n"
                "key means \"name\"); whether one was deleted.")
      .override(hooks::graph_store::query, &query_,
                "Run the statement unchanged (reads and writes alike) in a fresh session per attempt,\n"
                "under ``retry_config``; every row, as dictionaries in delivery order.")
      .override(hooks::graph_store::traverse_graph, &traverse_graph,
                "Walk 1 to ``depth`` relationships, either direction, from every node matching\n"
                "``node_properties``; (nodes, relationships) as dictionaries, each once: every start\n"
                "node before the nodes first reached from it.")
      .override(hooks::graph_store::close, &close_store, "Close the driver.")
      .staticmethod("_build_where_clause_and_params", &where_clause_and_params, arg("node_properties", "dict[str, Any]"),
                    pyrt::result_type{"tuple[str, dict[str, Any]]"},
                    "\"start.<key> = $start_prop_<i>\" joined by \" AND \", and the parameters.")
      .staticmethod("_build_properties_selection", &properties_selection,
                    arg("extracted_node_properties", "list[str] | None"),
                    arg("extracted_relationship_properties", "list[str] | None"), pyrt::result_type{"tuple[str, str, str]"},
                    "(node, start node, relationship) property selections of the statement.")
      .staticmethod("_build_cypher_query", &traverse_cypher_query, arg("where_clause", "str"),
                    arg("start_props_selection", "str"), arg("node_props_selection", "str"),
                    arg("rel_props_selection", "str"), arg("depth", "int"), pyrt::result_type{"str"},
                    "The traversal statement: one row per start node.")
      .staticmethod("_process_and_deduplicate_results", &process_and_deduplicate, arg("results", "list[dict[str, Any]]"),
                    pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
                    "All nodes and relationships of the rows, each id once, first occurrence first.");
  // The finished class is kept in a local because its query attribute is needed next; the call
  // also ties the exported handle to the class.
  py::object made = cls.finish(vorn::datastore::graph_store::neo4j_graph_data_store_class);
  // Must follow finish, since the attribute is read from the completed class. release gives up
  // ownership without dropping the reference, so the raw pointer stays valid for send even if the
  // class attribute is later replaced.
  native_query = py::object(made.attr("query")).release().ptr();  // kept for the life of the process
}

}  // namespace neo4j_graph_data_store_unit
}  // namespace
