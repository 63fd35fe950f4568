// vorn_datastore.data_store.neo4j.graph: Neo4jGraphCapability, the graph
// capability over the store's asynchronous driver. Every statement runs in a
// session of its own per attempt (read: an explicit transaction with a
// timeout, or the driver's managed runners), under the store's retry policy;
// the writes and the traversal build one statement each, with every name
// written into the text checked and every value bound as a parameter.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/closure.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/schema/graph.hpp"
#include "vorn_core/utils/retry.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/graph_capability.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/neo4j/agentic_graph.hpp"
#include "vorn_datastore/data_store/neo4j/graph.hpp"
#include "vorn_datastore/data_store/neo4j/_support/statements.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
using pyrt::arg;
using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;
using namespace vorn::datastore::neo4j;

namespace {
namespace neo4j_graph {

// The base class is taken from the shared handle of the capabilities module; the overrides
// registered below replace its hooks.
pyrt::Exported& graph_BaseGraphCapability = vorn::datastore::capabilities::graph_capability_base;
// the driver is loaded: the store checked the optional package before making it
pyrt::Lazy neo4j_READ_ACCESS{"neo4j", "READ_ACCESS"};

// These two constants feed both the module attributes and the defaults in the signature of
// retrieve. Assigning to the Python attributes later does not change those defaults.
constexpr long kRetrieveDefaultMaxResults = 100;
constexpr long kRetrieveDefaultTimeout = 60;

// --- execution ----------------------------------------------------------------

// The transaction function: run the statement and take every record's data.
pyrt::Task tx_fn(py::object tx, py::object query, py::object params) {
  // Used by both execution paths. Here the parameters travel as one dictionary argument, so their
  // names cannot collide with the argument names of run.
  py::object run_call = tx.attr("run")(query, params);
  pyrt::Held<> result = co_await pyrt::await_(std::move(run_call));
  py::object data_call = result.attr("data")();
  // The rows are taken inside the transaction because the driver streams records, and a result can
  // no longer be read once its transaction has ended.
  co_return co_await pyrt::await_(std::move(data_call));
}

// The form of tx_fn that the driver's managed runners call, with the transaction as sole argument;
// query and parameters come from the captures. The driver may call it again with a new transaction
// after a transient error, so it keeps no state between calls.
PyObject* tx_fn_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_tx_fn() takes exactly one argument (tx)");
    return nullptr;
  }
  py::object tx = py::reinterpret_borrow<py::object>(args[0]);
  return pyrt::detail::wrap_task(tx_fn(tx, py::reinterpret_borrow<py::object>(captures[0]),
                                       py::reinterpret_borrow<py::object>(captures[1])))
      .ptr();
}

// One whole attempt: a session, a transaction, the statement, every row.
pyrt::Task execute(py::object self, py::object query, py::object params, bool write, py::object timeout) {
  // Prepares the session and a body to be awaited inside it, then lets async_with enter the
  // session, run the body and leave. Nothing is sent while the pieces are put together, because
  // the driver calls made here only create coroutines.
  pyrt::Held<> driver = self.attr("driver");
  pyrt::Held<> database = self.attr("database");
  // A timeout selects the path: with one, a transaction opened here; without, the driver's managed
  // runner, which is not given any timeout.
  const bool explicit_tx = !timeout.is_none();
  // Read access is set by hand only for an explicit read transaction. The managed runners set the
  // mode themselves, and a write with a timeout needs the driver's default, which is write access.
  pyrt::Held<> session = explicit_tx && !write
                             ? driver.attr("session")(py::arg("database") = database,
                                                      py::arg("default_access_mode") = neo4j_READ_ACCESS())
                             : driver.attr("session")(py::arg("database") = database);
  pyrt::Held<> body;
  if (explicit_tx) {
    // begin_transaction inside the session scope, so a failure to begin closes the session
    pyrt::Held<> begin = session.attr("begin_transaction")(py::arg("timeout") = timeout);
    // The lambda is a coroutine and so takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda object, which is gone before
    // the body runs.
    body = py::reinterpret_steal<py::object>(pyrt::detail::wrap_task([](py::object begin, py::object query,
                                                                        py::object params) -> pyrt::Task {
      // The transaction begins only at this await, once the body is run by the async_with on the
      // session.
      pyrt::Held<> tx = co_await pyrt::await_(begin);
      // Leaving the transaction's scope commits after success and rolls back after an error, as
      // the driver's own async with does.
      co_return co_await async_with(tx, py::reinterpret_steal<py::object>(
                                            pyrt::detail::wrap_task(tx_fn(tx, query, params))));
    }(begin, query, params)));
  } else {
    py::object fn = pyrt::closure(&tx_fn_body, {query, params});
    // Both runners retry transient errors by themselves, within this one attempt; the store's
    // retry policy then repeats the attempt as a whole, so the two kinds of retry can multiply.
    body = session.attr(write ? "execute_write" : "execute_read")(fn);
  }
  co_return co_await async_with(session, body);
}

// Gives the retry helper a callable without arguments. Each call builds a new execute task, and
// with it a new session and transaction.
PyObject* execute_body(PyObject* const* captures, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_execute() takes no arguments");
    return nullptr;
  }
  (void)args;
  // The indexes must match the capture list in run: self, query, parameters, write flag, timeout.
  auto obj = [&](int i) { return py::reinterpret_borrow<py::object>(captures[i]); };
  // Comparing with Py_True by identity is enough because run stores the flag as a real Python
  // bool.
  return pyrt::detail::wrap_task(execute(obj(0), obj(1), obj(2), captures[3] == Py_True, obj(4))).ptr();
}

// The common path of retrieve and query: it settles the parameters, then makes either one direct
// attempt or a series of them under the retry policy.
pyrt::Task run(py::object self, py::object query, py::object parameters, bool write, py::object timeout) {
  // None and an empty mapping both become a new empty dictionary, so tx_fn has a dictionary to
  // pass in either case.
  pyrt::Held<> params = (!parameters.is_none() && pyrt::truth(parameters)) ? parameters : py::dict();
  pyrt::Held<> retry_config = self.attr("retry_config");
  // Without a policy there is exactly one attempt, and its error goes straight to the caller.
  if (retry_config.is_none()) co_return co_await execute(self, query, params, write, timeout);
  py::object attempt = pyrt::closure(&execute_body, {self, query, params, py::bool_(write), timeout});
  // The same query and parameter objects serve all attempts, as the closure holds references to
  // them.
  co_return co_await vorn::core_lib::retry(std::move(attempt), retry_config);
}

// The default timeout of 60 means an ordinary call uses the explicit read transaction; a caller
// has to pass None to get the managed reader.
pyrt::Task retrieve(py::object self, py::object query, py::object parameters, py::object max_results,
                    py::object timeout) {
  pyrt::Held<> rows = co_await run(self, query, parameters, false, timeout);
  // An ordinary Python slice from the start: with 250 rows and a limit of 100 the first 100
  // remain, None keeps them all, 0 gives an empty list and -1 drops the last row. It does not
  // lessen the work of the server; a LIMIT in the statement does that.
  co_return py::object(rows[py::slice(py::none(), max_results, py::none())]);
}

// Passing no timeout selects the managed write runner in execute.
pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  co_return co_await run(self, query, parameters, true, py::none());
}

// Stores the borrowed objects and creates the agent. A retry_config of None is kept as it is and
// makes run attempt each statement once.
py::object init(py::object self, py::object driver, py::object database, py::object retry_config) {
  self.attr("driver") = driver;
  self.attr("database") = database.is_none() ? py::str("neo4j") : database;
  self.attr("retry_config") = retry_config;
  // the one agent of this capability, over its own bound retrieve
  py::object retrieve_bound = self.attr("retrieve");
  // The method was looked up on the instance, so the agent gets a subclass's retrieve when there
  // is one, already bound to this capability.
  self.attr("_agent") = vorn::datastore::neo4j::agentic_graph_capability_class()(py::arg("retrieve") = retrieve_bound);
  return py::none();
}

py::object agent(py::object self) { return self.attr("_agent"); }

// --- writes ---------------------------------------------------------------------

// Neo4jGraphCapability.query as registered (set by the module body).
PyObject* native_query = nullptr;
// the registered fold and its adder, kept for the life of the process
FoldHooks native_fold;

// The capability's own `query`, through the instance: the native body at once
// unless the instance's class replaced it.
pyrt::Task send(py::object self, std::string statement, py::dict params) {
  // The writes below go through here and not straight to run, so that a subclass which replaces
  // query also receives their statements. The C++ function and the registered Python object are
  // passed together to let the callee tell the two cases apart.
  co_return co_await send_through(&query_, native_query, std::move(self), std::move(statement), std::move(params));
}

// A relationship's statement matches each end on its own; a None column keeps
// the value sent.
constexpr RelationshipStyle kRelationshipStyle{true, true};

pyrt::Task upsert_node(py::object self, py::object node, py::object label, py::object identifier_key,
                       py::object identifier_value, py::object properties) {
  // Brings the two ways of calling, a node object or separate values, into one tuple, whose four
  // entries go to merge_node in order. It runs before the merge is created, so an error here means
  // that nothing was sent.
  pyrt::Held<py::tuple> args = vorn::datastore::capabilities::resolve_upsert_node_args(label, identifier_key, identifier_value,
                                                                           properties, node, 1);
  pyrt::Task merge = merge_node(&send, std::move(self), args[0], args[1], args[2], args[3]);
  co_return co_await std::move(merge);
}

pyrt::Task upsert_relationship(py::object self, py::object edge, py::object node_source_key,
                               py::object node_source_value, py::object relation, py::object node_target_key,
                               py::object node_target_value, py::object properties) {
  // As in upsert_node, the edge object and the separate values are resolved first; the six entries
  // then go to merge_relationship in tuple order.
  pyrt::Held<py::tuple> args = vorn::datastore::capabilities::resolve_upsert_relationship_args(
      node_source_key, node_source_value, relation, node_target_key, node_target_value, properties, edge, 1);
  pyrt::Task merge = merge_relationship(&send, kRelationshipStyle, std::move(self), args[0], args[1], args[2],
                                        args[3], args[4], args[5]);
  co_return co_await std::move(merge);
}

pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  // The statement is built by the shared helper and sent through send, so a replaced query applies
  // to this deletion too.
  co_return co_await remove_node(&send, "*", std::move(self), std::move(label), std::move(identifier_key),
                                 std::move(identifier_value));
}

// Builds one statement whose condition joins an equality test for each pair, and returns the count
// the server reports. Labels and keys become part of the text and are therefore checked; values
// are only bound as parameters.
pyrt::Task delete_nodes(py::object self, py::object properties, py::object label) {
  // Without a pair the WHERE clause would have no condition, so the call is refused before any
  // text is built.
  if (properties.is_none() || !pyrt::truth(properties)) throw py::value_error("properties cannot be empty");
  // None and an empty label both mean nodes of any label.
  const bool labelled = !label.is_none() && pyrt::truth(label);
  if (labelled) check_identifier(label, Kind::Label);
  pyrt::Held<py::dict> params;
  std::string conditions;
  // Each key serves as property name and parameter name at once, which is unambiguous because
  // dictionary keys are unique. A None value matches no node, since a comparison with null is not
  // true in Cypher.
  pyrt::for_each_item(properties, [&](py::object key, py::object value) {
    check_identifier(key, Kind::PropertyKey);
    if (!conditions.empty()) conditions += " AND ";
    conditions += "n." + text(key) + " = $" + text(key);
    params[key] = value;
  });
  // For label Item and the pairs kind="tmp", size=3 this gives: MATCH (n:Item) WHERE n.kind =
  // $kind AND n.size = $size DETACH DELETE n RETURN count(*) AS deleted. DETACH also removes the
  // relationships; without it Neo4j refuses to delete a node that still has some.
  const std::string statement = "MATCH (n" + (labelled ? ":" + text(label) : std::string()) + ") WHERE " + conditions +
                                " DETACH DELETE n RETURN count(*) AS deleted";
  pyrt::Held<> rows = co_await send(self, statement, std::move(params));
  py::object row = first_row(rows);
  // The count yields a row even when nothing matched, but a replaced query may return none; that
  // is reported as 0.
  if (row.is_none()) co_return py::int_(0);
  py::object deleted = row_get(row, "deleted");
  // A missing or None count is also turned into 0, so callers need not handle None.
  if (deleted.is_none() || !pyrt::truth(deleted)) co_return py::int_(0);
  co_return deleted;
}

pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  // Uses the same send path as the other writes; the key defaults and the checks are left to the
  // shared helper.
  co_return co_await remove_relationship(&send, "*", false, std::move(self), std::move(node_source_key),
                                         std::move(node_source_value), std::move(relation),
                                         std::move(node_target_key), std::move(node_target_value));
}

// --- traversal --------------------------------------------------------------------

pyrt::Task traverse_graph(py::object self, py::object node_properties, py::object extracted_node_properties,
                          py::object extracted_relationship_properties, py::object depth) {
  // The statement builder and retrieve are passed by name so they can be looked up on the
  // instance, where a subclass may have replaced them. native_fold carries the registered fold and
  // adder for the same kind of comparison.
  co_return co_await traverse(std::move(self), std::move(node_properties), std::move(extracted_node_properties),
                              std::move(extracted_relationship_properties), std::move(depth),
                              pyrt::name<"_build_traverse_cypher_query">(), pyrt::name<"retrieve">(), native_fold);
}

PYRT_MODULE("vorn_datastore.data_store.neo4j.graph", "The Neo4j graph capability.") {
  const py::object none = py::none();
  // Published for Python readers; the signature of retrieve below is built from the C++ constants
  // and not from these attributes.
  pyrt::module_attr(m, "_RETRIEVE_DEFAULT_MAX_RESULTS", py::int_(kRetrieveDefaultMaxResults), "int",
                    "Default row cap of ``retrieve``.");
  pyrt::module_attr(m, "_RETRIEVE_DEFAULT_TIMEOUT", py::int_(kRetrieveDefaultTimeout), "int",
                    "Default transaction timeout of ``retrieve``, in seconds.");
  pyrt::ClassBuilder cls(m, "Neo4jGraphCapability",
                         "Graph capability over a Neo4j driver borrowed from the store: reads and writes\n"
                         "with one session per attempt under the retry policy, node and relationship\n"
                         "upserts and deletes, and traversal from matching start nodes. Labels,\n"
                         "relationship types and property keys written into a statement must match\n"
                         "^[A-Za-z_][A-Za-z0-9_]*$ (ValueError \"Invalid <kind>: <name>\", nothing sent);\n"
                         "values always travel as parameters. Driver and server errors pass unchanged.");
  cls.base(graph_BaseGraphCapability())
      .annotate("driver", "AsyncDriver")
      .annotate("database", "str")
      .annotate("retry_config", "RetryConfig | None")
      .annotate("_agent", "Neo4jAgenticGraphCapability")
      .method("__init__", &init, arg("driver", "AsyncDriver"), arg("database", "str | None") = none,
              arg("retry_config", "RetryConfig | None") = none, pyrt::result_type{"None"},
              "Borrow ``driver``; sessions bind to ``database`` (\"neo4j\" when None); make the\n"
              "agent over this capability's ``retrieve``. Opens nothing.")
      .property("agent", &agent, "The capability's one agentic sub-capability (the same object on every access).",
                pyrt::result_type{"Neo4jAgenticGraphCapability"})
      .override(hooks::graph::retrieve, &retrieve,
                "Run a read-only statement: with a timeout, an explicit transaction in a read-access\n"
                "session; without, the managed read runner. Every row is fetched, then the first\n"
                "``max_results`` are returned.",
                {pyrt::differ::insert(pyrt::param("max_results", "int", static_cast<int>(kRetrieveDefaultMaxResults))),
                 pyrt::differ::insert(pyrt::param("timeout", "int | None", static_cast<int>(kRetrieveDefaultTimeout)))})
      .override(hooks::graph::query, &query_, "Run a statement that may write (managed write runner); every row.")
      .method("_run", &run, arg("query", "str"), arg("parameters", "dict[str, Any] | None"), py::kw_only(),
              arg("write", "bool"), arg("timeout", "int | None") = none, pyrt::result_type{"list[dict[str, Any]]"},
              "One statement, each attempt a new session and transaction, repeated under\n"
              "``retry_config`` when there is one; the rows as dictionaries.")
      .override(hooks::graph::upsert_node, &upsert_node,
                "MERGE the node by label and identifier, adding ``properties``; the stored node as a\n"
                "Node of the requested label, None when no row came back. ValueError when\n"
                "``properties`` would set the identifier property to None.")
      .override(hooks::graph::upsert_relationship, &upsert_relationship,
                "MERGE a relationship from the source to the target node (each found by its\n"
                "identifying property, of any label); None when an end is missing.")
      .override(hooks::graph::delete_node, &delete_node,
                "Delete the matching node and its relationships; whether one was deleted.",
                {pyrt::differ::result("bool")})
      .override(hooks::graph::delete_nodes, &delete_nodes,
                "Delete every node (of ``label`` when given) whose properties equal all given\n"
                "pairs; the number deleted. ValueError for empty ``properties``.")
      .override(hooks::graph::delete_relationship, &delete_relationship,
                "Delete the relationships of type ``relation`` from the source to the target node\n"
                "(an empty key means \"name\"); whether one was deleted.",
                {pyrt::differ::result("bool")})
      .method("traverse_graph", &traverse_graph, arg("node_properties", "dict[str, Any]"),
              arg("extracted_node_properties", "list[str] | None") = none,
              arg("extracted_relationship_properties", "list[str] | None") = none, arg("depth", "int") = py::int_(3),
              pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
              "Walk up to ``depth`` relationships, either direction, from every node matching\n"
              "``node_properties``; (nodes, relationships) as dictionaries, each once, in order of\n"
              "first appearance.")
      .staticmethod("_build_where_clause_and_params", &where_clause_and_params, arg("node_properties", "dict[str, Any]"),
                    pyrt::result_type{"tuple[str, dict[str, Any]]"},
                    "\"start.<key> = $start_prop_<i>\" joined by \" AND \", and the parameters.")
      .staticmethod("_build_properties_selection", &properties_selection,
                    arg("extracted_node_properties", "list[str] | None"),
                    arg("extracted_relationship_properties", "list[str] | None"), pyrt::result_type{"tuple[str, str, str]"},
                    "(node, start node, relationship) property selections of the statement.")
      .staticmethod("_build_traverse_cypher_query", &traverse_cypher_query, arg("where_clause", "str"),
                    arg("start_props_selection", "str"), arg("node_props_selection", "str"),
                    arg("rel_props_selection", "str"), arg("depth", "int"), pyrt::result_type{"str"},
                    "The traversal statement.")
      .staticmethod("_add_if_unseen", &add_if_unseen, arg("item", "dict[str, Any]"), arg("seen", "set[Any]"),
                    arg("collection", "list[dict[str, Any]]"), pyrt::result_type{"None"},
                    "Append ``item`` unless its \"id\" was seen.")
      .staticmethod("_process_and_deduplicate_results", &process_and_deduplicate, arg("results", "list[dict[str, Any]]"),
                    pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
                    "All nodes and relationships of the rows, each id once, first occurrence first.");
  // Fills the handle that init_graph in the data store calls to create a capability, so the class
  // must be finished before a store can register one.
  py::object made = cls.finish(vorn::datastore::neo4j::graph_capability_class);
  // Read from the class and not from an instance, so this is the plain function as registered. It
  // must be set before the first write, because send passes it on. The released reference is never
  // given back, which keeps the pointer valid.
  native_query = py::object(made.attr("query")).release().ptr();  // kept for the life of the process
  // The fold and its adder are recorded in the same way, before the first traversal hands
  // native_fold on.
  native_fold.native_fold = py::object(made.attr("_process_and_deduplicate_results")).release().ptr();
  native_fold.native_add = py::object(made.attr("_add_if_unseen")).release().ptr();
  pyrt::set_exports(m, {"Neo4jGraphCapability"});
}

}  // namespace neo4j_graph
}  // namespace
