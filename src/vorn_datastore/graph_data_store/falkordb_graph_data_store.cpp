// vorn_datastore.graph_data_store.falkordb_graph_data_store:
// FalkorDBGraphDataStore, the store-per-engine graph interface on one named
// FalkorDB graph through a blocking pool of Redis connections. Every statement
// goes through `_execute_query` (the graph's ordinary query command): values as
// parameters, rendered so that the client's parameter header carries them
// safely; rows as dictionaries; every ordinary failure as RuntimeError
// "FalkorDB query failed: ...". Construction sends nothing to the server, and
// loading the module needs no client library.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/data_store/_support/falkordb/graph_common.hpp"
#include "vorn_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#include "vorn_datastore/graph_data_store/graph_data_store.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
namespace fk = vorn::datastore::falkordb;
using pyrt::arg;

namespace {
namespace falkordb_graph_data_store_unit {

// the client libraries, loaded by the first construction after the optional-package checks
pyrt::Lazy falkordb_FalkorDB{pyrt::optional::falkordb_asyncio, "FalkorDB"};
pyrt::Lazy redis_BlockingConnectionPool{pyrt::optional::redis_asyncio_graph, "BlockingConnectionPool"};
// Belongs to the standard library, so the module body can call it during loading without needing a
// client package.
pyrt::Lazy re_compile{"re", "compile"};

// Gives Python code the same check as `fk::check_name`. Failure is reported by the exception
// passing through, so a normal return carries no information beyond None.
py::object validate_cypher_identifier(py::object name, py::object kind) {
  fk::check_name(name, kind);
  return py::none();
}

// The kind is fixed to the same text as the value of `PROPERTY_KEY`, so messages for keys read
// alike from both checks.
py::object validate_property_keys(py::object properties) {
  fk::check_property_keys(properties, py::str("property key"));
  return py::none();
}

// Builds in dependency order: the pool, the client over that pool, then the graph handle from the
// client. It is a plain function that cannot await, so each step must do without a server reply.
py::object init(py::object self, py::object host, py::object port, py::object graph_name, py::object password,
                py::object decode_responses, py::object max_connections, py::kwargs kwargs) {
  // Both checks come before the lazy classes are first used, so a missing package is reported with
  // the extra to install and not as a bare import failure.
  vorn::core_lib::check_optional_packages(py::str("falkordb"), py::str("kg"));
  vorn::core_lib::check_optional_packages(py::str("redis"), py::str("kg"));
  py::handle client_class = falkordb_FalkorDB();
  py::handle pool_class = redis_BlockingConnectionPool();
  // Connection settings go to the pool, because the client draws its connections from it. With the
  // default of 16 connections and `timeout=None`, a 17th concurrent statement waits until a
  // connection is returned instead of raising.
  self.attr("_pool") = pool_class(py::arg("host") = host, py::arg("port") = port, py::arg("password") = password,
                                  py::arg("max_connections") = max_connections, py::arg("timeout") = py::none(),
                                  py::arg("decode_responses") = decode_responses);
  // The client shares the pool stored in `_pool`, which is why closing that pool is enough to end
  // its connections.
  self.attr("_db") = fk::deferred_client(client_class, self.attr("_pool"), py::dict(kwargs));
  self.attr("_graph") = self.attr("_db").attr("select_graph")(graph_name);
  // Kept for information: statements run on `_graph`, so assigning another `graph_name` later does
  // not switch graphs.
  self.attr("graph_name") = graph_name;
  return py::none();
}

// The single point where this class hands a statement to the graph; the other operations reach it
// through the instance.
pyrt::Task execute_query(py::object self, py::object query, py::object parameters) {
  // Read before the first suspension, so a statement already under way keeps its graph handle even
  // if the attribute is reassigned meanwhile.
  pyrt::Held<> graph = self.attr("_graph");
  co_return co_await fk::execute(graph, query, parameters, false);
}

// Calls the method by name on the instance, so an override of `_execute_query` in a Python
// subclass also sees these statements.
pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  py::object call = pyrt::call_method(self, pyrt::name<"_execute_query">(), query, parameters);
  co_return co_await pyrt::await_(std::move(call));
}

// Closes the pool that construction made, not the client. The awaited result is dropped, so the
// caller gets None.
pyrt::Task close_store(py::object self) {
  py::object close_call = py::object(self.attr("_pool")).attr("aclose")();
  co_await pyrt::await_(std::move(close_call));
  co_return py::none();
}

// _execute_query as registered (set by the module body).
PyObject* native_execute_query = nullptr;

// The statement through the instance's `_execute_query` (write path), not yet awaited.
py::object start(py::handle self, fk::Statement&& s) {
  // The static is read at each call because it stays null until the module body has finished the
  // class. The statement is moved on, so the caller must not use it again.
  return fk::start(self, native_execute_query, "_graph", std::move(s));
}

// Settles the two ways of calling, a `Node` record or separate values, into one tuple first and
// then merges from that tuple, so the merge needs to know one form only.
pyrt::Task upsert_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value,
                       py::object properties, py::object node) {
  // Runs before any statement is built, so incomplete arguments raise without traffic. The 1 is
  // the warning's stack level: native code adds no Python frame, so level 1 is already the caller,
  // while the helper for Python overrides in graph_data_store.cpp needs 2.
  pyrt::Held<py::tuple> args = caps::resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node,
                                                              1, vorn::datastore::graph_store::kReceiver);
  // `self` is given away because it is not used again here; `args` stays in this frame until the
  // merge has completed.
  pyrt::Task merge = fk::merge_node(std::move(self), native_execute_query, "_graph", args);
  co_return co_await std::move(merge);
}

pyrt::Task upsert_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value,
                               py::object properties, py::object edge) {
  // The tuple holds source key, source value, relation, target key, target value and properties,
  // in that order. An `edge` wins over the separate values.
  pyrt::Held<py::tuple> args = caps::resolve_upsert_relationship_args(
      node_source_key, node_source_value, relation, node_target_key, node_target_value, properties, edge, 1,
      vorn::datastore::graph_store::kReceiver);
  // The end nodes are matched by property, so they need not be unique: 2 sources and 3 targets
  // give 6 relationships, of which the first row alone is returned as an Edge.
  pyrt::Task merge = fk::merge_relationship(std::move(self), native_execute_query, "_graph", args);
  co_return co_await std::move(merge);
}

pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  // Label and key become part of the statement text and are checked as names; the identifier value
  // travels as a parameter.
  py::object call = start(self, fk::node_delete(label, identifier_key, identifier_value, "n"));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  // The answer is read from the rows of the delete itself, so there is no separate lookup whose
  // result could change before the delete runs.
  co_return py::bool_(fk::deleted_of_rows(rows));
}

// Both ends and the relation select what goes; the end nodes themselves stay. Several deleted
// relationships still give a single True.
pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  py::object call = start(self, fk::relationship_delete(node_source_key, node_source_value, relation, node_target_key,
                                                        node_target_value, "r"));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return py::bool_(fk::deleted_of_rows(rows));
}

// The statement of a traversal, its parameters being the start mapping itself.
py::object start_traversal(py::handle self, py::handle node_properties, py::handle extracted_node_properties,
                           py::handle extracted_relationship_properties, py::handle depth) {
  // the caller's arguments read once: the copies are checked and then written
  fk::TraversalArgs plain =
      fk::plain_traversal_args(node_properties, extracted_node_properties, extracted_relationship_properties);
  // Must come before the clauses are built, because names are written into the text where
  // parameters cannot stand. From here on the returned `d` is used, not the caller's `depth`.
  py::object d = fk::check_traversal(plain.node_properties, plain.node_names, plain.relationship_names, depth);
  // For `{"name": "Ada"}` the key `name` goes into the text, while "Ada" is sent in the
  // parameters.
  py::tuple wp = fk::where_clause_and_params(plain.node_properties);
  py::tuple sel = fk::properties_selection(plain.node_names, plain.relationship_names);
  py::str statement = fk::traverse_statement(wp[0], sel[0], sel[1], d);
  // The checks above have all passed by now, so an invalid name or depth raises without
  // `_execute_query` being called. The result still has to be awaited.
  return pyrt::call_method(self, pyrt::name<"_execute_query">(), statement, plain.node_properties);
}

pyrt::Task traverse_graph(py::object self, py::object node_properties, py::object extracted_node_properties,
                          py::object extracted_relationship_properties, py::object depth) {
  py::object call = start_traversal(self, node_properties, extracted_node_properties,
                                    extracted_relationship_properties, depth);
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  // Rows overlap when paths share a part: if both a-b and a-b-c are found, b is in both but is
  // listed once, with the values of the first row.
  co_return fk::fold_rows(rows);
}

// The order of registration counts: the enum comes before the function whose default is one of its
// members, and the class must be finished before its method can be fetched.
PYRT_MODULE("vorn_datastore.graph_data_store.falkordb_graph_data_store", "The FalkorDB graph data store.") {
  const py::object none = py::none();
  // The values double as message text: checking "my-label" as `LABEL` gives "Invalid label:
  // 'my-label'".
  py::object kinds = pyrt::make_str_enum(
      m, "CypherIdentifierKind",
      {{"LABEL", "label"}, {"RELATIONSHIP", "relationship"}, {"PROPERTY_KEY", "property key"}},
      "The kinds of name written into a statement, as the check's message names them.");
  // `_a1` matches; `1a`, `a-b` and the empty text do not. Test it with `fullmatch`, since `$` in
  // Python also matches before a final newline.
  pyrt::module_attr(m, "_VALID_CYPHER_IDENT_RE", re_compile()("^[A-Za-z_][A-Za-z0-9_]*$"), "re.Pattern[str]",
                    "What a label, relationship type or property key must match, whole.");
  pyrt::def(m, "_validate_cypher_identifier", &validate_cypher_identifier, arg("name", "str | None"), py::kw_only(),
            arg("kind", "CypherIdentifierKind") = kinds.attr("LABEL"), pyrt::result_type{"None"},
            "ValueError \"Invalid <kind>: <repr(name)>\" unless ``name`` is a non-empty text matching\n"
            "``_VALID_CYPHER_IDENT_RE`` as a whole (None fails too).");
  pyrt::def(m, "_validate_property_keys", &validate_property_keys, arg("properties", "dict[str, Any]"),
            pyrt::result_type{"None"}, "Check every key, in order, as a property key; the first invalid one raises.");
  pyrt::ClassBuilder cls(m, "FalkorDBGraphDataStore",
                         "Graph data store on one named FalkorDB graph through a blocking pool of Redis\n"
                         "connections (the client libraries load at construction, extra \"kg\"; nothing\n"
                         "is sent before the first operation). Every statement runs through\n"
                         "``_execute_query``. Labels, relationship types and property keys written into a\n"
                         "statement must match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values\n"
                         "travel as parameters, plain numbers, texts, lists and maps only (ValueError\n"
                         "otherwise, NaN and infinity included).");
  // The overrides cover all seven abstract hooks of the base; leaving one out would keep the class
  // abstract and make construction fail. The annotations declare types only, the values being set
  // by `__init__`.
  cls.base(vorn::datastore::graph_store::base_graph_data_store_class())
      .annotate("_pool", "BlockingConnectionPool")
      .annotate("_db", "FalkorDB")
      .annotate("_graph", "AsyncGraph")
      .annotate("graph_name", "str")
      .method("__init__", &init, arg("host", "str"), arg("port", "int"), arg("graph_name", "str"),
              arg("password", "str | None") = none, arg("decode_responses", "bool") = py::bool_(true),
              arg("max_connections", "int") = py::int_(16), arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Make the pool (host, port, password, max_connections, decode_responses; a request\n"
              "for a connection waits without limit), the client over it with the extra settings,\n"
              "and the handle of ``graph_name``. Sends nothing.\n\n"
              "Raises:\n"
              "    ImportError: the falkordb or redis package is missing (extra \"kg\").\n"
              "    TypeError: an extra setting the client does not take, or ``connection_pool``.")
      .method("_execute_query", &execute_query, arg("query", "str"), arg("parameters", "dict[str, Any] | None") = none,
              pyrt::result_type{"list[dict[str, Any]]"},
              "Run one statement through the graph's query command; the rows as dictionaries\n"
              "keyed by column name (positions as text without a header). RuntimeError\n"
              "\"FalkorDB query failed: <error>\" for every ordinary failure.")
      .override(hooks::graph_store::upsert_node, &upsert_node,
                "MERGE the node by label and identifier and SET each property; the stored node as a\n"
                "Node (its first label), None when no row came back. ValueError when ``properties``\n"
                "would set the identifier property to None.")
      .override(hooks::graph_store::upsert_relationship, &upsert_relationship,
                "MERGE a relationship from every source to every target node matched by its\n"
                "identifying property (of any label) and SET each property; an Edge from the first\n"
                "row, None when an end is missing.")
      .override(hooks::graph_store::delete_node, &delete_node,
                "Delete the matching nodes with their relationships; whether one was deleted.")
      .override(hooks::graph_store::delete_relationship, &delete_relationship,
                "Delete the ``relation`` relationships from the source to the target node; whether\n"
                "one was deleted.")
      .override(hooks::graph_store::query, &query_, "Run any statement, reading or writing, through ``_execute_query``.")
      .override(hooks::graph_store::traverse_graph, &traverse_graph,
                "Walk 1 to ``depth`` relationships, either direction, from every node matching\n"
                "``node_properties``; (nodes, relationships) as dictionaries, each once, the first\n"
                "row naming it wins. A start node is listed only when a path leads back to it.")
      .override(hooks::graph_store::close, &close_store, "Close the connection pool.");
  py::object made = cls.finish(vorn::datastore::graph_store::falkordb_graph_data_store_class);
  // Fetched from the finished class, as the method object does not exist earlier. `release` gives
  // up ownership without dropping the reference, so the raw pointer stays valid even if the class
  // attribute is replaced later.
  native_execute_query = py::object(made.attr("_execute_query")).release().ptr();  // kept for the life of the process
  pyrt::set_exports(m, {"FalkorDBGraphDataStore"});
}

}  // namespace falkordb_graph_data_store_unit
}  // namespace
