// vorn_datastore.data_store.falkordb.graph: FalkorDBGraphCapability, the graph
// capability over one graph handle borrowed from the store, and the checks of
// the names written into its statements. Every statement goes through
// `_execute_query`: values as parameters (rendered so that the client's
// parameter header carries them safely), rows as dictionaries, every ordinary
// failure as RuntimeError "FalkorDB query failed: ...". Loading the module
// needs no client library.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/_support/graph_args.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/graph_capability.hpp"
#include "vorn_datastore/data_store/_support/falkordb/graph_common.hpp"
#include "vorn_datastore/data_store/falkordb/graph.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace fk = vorn::datastore::falkordb;
using pyrt::arg;

namespace {
namespace falkordb_graph {

// A reference to the shared handle, not a copy, so this module sees the class that the defining
// module puts there.
pyrt::Exported& graph_BaseGraphCapability = vorn::datastore::capabilities::graph_capability_base;
pyrt::Lazy re_compile{"re", "compile"};

// Accepts ASCII letters, digits and underscores with no digit first: has_2 passes, while 2nd, "a
// b" and the empty text do not. In Python "$" also matches before a final newline, so the pattern
// needs a whole match; a plain match would accept a name ending in one. The class docstring below
// repeats the pattern and must change with it.
constexpr const char* kIdentifierPattern = "^[A-Za-z_][A-Za-z0-9_]*$";

// Cypher takes values as parameters but not labels, relationship types or property keys; those
// become part of the statement text, hence the check. Success returns None, and a bad name raises.
py::object validate_cypher_identifier(py::object name, py::object kind) {
  fk::check_name(name, kind);
  return py::none();
}

py::object validate_property_keys(py::object properties) {
  // The kind is given as plain text equal to the PROPERTY_KEY member, so the error for 2nd begins
  // with "Invalid property key".
  fk::check_property_keys(properties, py::str("property key"));
  return py::none();
}

// Keeps the very handle the store passes in; the capability opens no connection of its own and
// depends on the store's pool.
py::object init(py::object self, py::object graph, py::object graph_name) {
  self.attr("graph") = graph;
  self.attr("graph_name") = graph_name;
  return py::none();
}

// The one method that hands a statement to the graph handle. retrieve, query_ and traverse_graph
// reach it by name on the instance, so a subclass that overrides _execute_query also changes what
// they run.
pyrt::Task execute_query(py::object self, py::object query, py::object parameters, bool read_only) {
  // Held in the coroutine for the whole run, so replacing the attribute meanwhile does not affect
  // a statement already under way.
  pyrt::Held<> graph = self.attr("graph");
  co_return co_await fk::execute(graph, query, parameters, read_only);
}

pyrt::Task retrieve(py::object self, py::object query, py::object parameters) {
  // read_only has to be passed by keyword, since the method is registered with it as keyword-only.
  py::object call = self.attr("_execute_query")(query, parameters, py::arg("read_only") = true);
  co_return co_await pyrt::await_(std::move(call));
}

pyrt::Task query_(py::object self, py::object query, py::object parameters) {
  // read_only keeps its default of false, which selects the handle's writing command.
  py::object call = pyrt::call_method(self, pyrt::name<"_execute_query">(), query, parameters);
  co_return co_await pyrt::await_(std::move(call));
}

// _execute_query as registered (set by the module body).
PyObject* native_execute_query = nullptr;

// The statement through the instance's `_execute_query` (write path), not yet awaited.
py::object start(py::handle self, fk::Statement&& s) {
  return fk::start(self, native_execute_query, "graph", std::move(s));
}

// Accepts either a node object or the separate values. The resolver turns both forms into one
// argument tuple, and input it refuses raises before a statement is made.
pyrt::Task upsert_node(py::object self, py::object node, py::object label, py::object identifier_key,
                       py::object identifier_value, py::object properties) {
  // The resolver wants the node after the separate values, while this method takes it first. They
  // are all plain py::object, so the compiler would not notice a swap.
  pyrt::Held<py::tuple> args = vorn::datastore::capabilities::resolve_upsert_node_args(
      label, identifier_key, identifier_value, properties, node, 1);
  // self is moved into the merge task, so nothing below this line may use it.
  pyrt::Task merge = fk::merge_node(std::move(self), native_execute_query, "graph", args);
  co_return co_await std::move(merge);
}

// The counterpart of upsert_node for an edge object or its separate values: resolve to one tuple,
// then merge.
pyrt::Task upsert_relationship(py::object self, py::object edge, py::object node_source_key,
                               py::object node_source_value, py::object relation, py::object node_target_key,
                               py::object node_target_value, py::object properties) {
  // The edge goes in after the properties here, although it is this method's first argument; the
  // order matters and the types do not check it.
  pyrt::Held<py::tuple> args = vorn::datastore::capabilities::resolve_upsert_relationship_args(
      node_source_key, node_source_value, relation, node_target_key, node_target_value, properties, edge, 1);
  pyrt::Task merge = fk::merge_relationship(std::move(self), native_execute_query, "graph", args);
  co_return co_await std::move(merge);
}

// Sends the delete statement and derives the answer from the rows it returns, so the caller gets a
// plain bool and not the number of nodes removed.
pyrt::Task delete_node(py::object self, py::object label, py::object identifier_key, py::object identifier_value) {
  py::object call = start(self, fk::node_delete(label, identifier_key, identifier_value, "*"));
  // The rows must be awaited before they are read; start has only produced the awaitable.
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return py::bool_(fk::deleted_of_rows(rows));
}

pyrt::Task delete_nodes(py::object, py::object, py::object) {
  PyErr_SetString(PyExc_NotImplementedError, "delete_nodes is not yet implemented for FalkorDBGraphCapability.");
  throw py::error_already_set();
  // Not reached, but it makes the function a coroutine. Without it the error would be raised by
  // the call itself and not when the result is awaited.
  co_return py::none();
}

// None and the empty text both become "name"; a key such as "id" is kept.
py::object key_or_name(py::object key) { return (key.is_none() || !pyrt::truth(key)) ? py::str("name") : key; }

pyrt::Task delete_relationship(py::object self, py::object node_source_key, py::object node_source_value,
                               py::object relation, py::object node_target_key, py::object node_target_value) {
  // The default applies to the two keys alone. With an empty source key and the value "Ada", the
  // source is the node whose name is "Ada"; the values and the relation are passed as given.
  py::object call = start(self, fk::relationship_delete(key_or_name(node_source_key), node_source_value, relation,
                                                        key_or_name(node_target_key), node_target_value, "*"));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return py::bool_(fk::deleted_of_rows(rows));
}

// This and the next three functions are the steps of traverse_graph, registered as static methods
// and therefore without self. traverse_graph calls them through the instance, so a subclass can
// replace a single step.
py::tuple build_where(py::object node_properties) { return fk::where_clause_and_params(node_properties); }
py::tuple build_selection(py::object nodes, py::object relationships) {
  return fk::properties_selection(nodes, relationships);
}
py::str build_statement(py::object where_clause, py::object node_selection, py::object rel_selection,
                        py::object depth) {
  return fk::traverse_statement(where_clause, node_selection, rel_selection, depth);
}
// Turns the flat rows, in which a node or relationship can occur many times, into the pair of
// lists that traverse_graph returns.
py::tuple fold(py::object rows) { return fk::fold_rows(rows); }

// Checks the arguments, builds the condition with its parameters, the property selections and the
// statement, runs it, and folds the rows into nodes and relationships. Invalid names or depth
// raise before anything is sent.
pyrt::Task traverse_graph(py::object self, py::object node_properties, py::object extracted_node_properties,
                          py::object extracted_relationship_properties, py::object depth) {
  // Declared outside the block so that it alone outlives it: the copies, tuples and statement text
  // are released before the coroutine suspends.
  py::object call;
  {
    // the caller's arguments read once: the copies are checked and then written
    fk::TraversalArgs plain =
        fk::plain_traversal_args(node_properties, extracted_node_properties, extracted_relationship_properties);
    // Works on the copies, so the caller cannot change a name between its check and its use. The
    // returned depth, not the argument, goes into the statement, because Cypher does not take the
    // bounds of a variable-length path as parameters.
    py::object d = fk::check_traversal(plain.node_properties, plain.node_names, plain.relationship_names, depth);
    // A pair of condition text and parameters: {"name": "Ada"} gives "start.name = $name" and the
    // value under "name".
    py::tuple wp = pyrt::call_method(self, pyrt::name<"_build_where_clause_and_params">(), plain.node_properties);
    py::tuple sel = pyrt::call_method(self, pyrt::name<"_build_properties_selection">(), plain.node_names,
                                      plain.relationship_names);
    // sel holds the node selection first and the relationship selection second, in the order the
    // builder expects.
    py::object statement =
        pyrt::call_method(self, pyrt::name<"_build_traverse_cypher_query">(), wp[0], sel[0], sel[1], d);
    // wp[1] must come from the same call as wp[0], since its keys supply the $ names in that text.
    call = pyrt::call_method(self, pyrt::name<"_execute_query">(), statement, wp[1]);
  }
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  // With no rows the fold is skipped, and the caller still gets a pair of lists, both empty.
  if (!pyrt::truth(rows)) co_return py::make_tuple(py::list(), py::list());
  co_return pyrt::call_method(self, pyrt::name<"_process_and_deduplicate_results">(), rows);
}

PYRT_MODULE("vorn_datastore.data_store.falkordb.graph", "The FalkorDB graph capability.") {
  const py::object none = py::none();
  pyrt::module_attr(m, "_VALID_CYPHER_IDENT_RE", re_compile()(kIdentifierPattern), "re.Pattern[str]",
                    "What a label, relationship type or property key must match, whole.");
  // Made before the validator is defined, because the LABEL member is the default of its kind
  // argument.
  py::object kinds = pyrt::make_str_enum(
      m, "_CypherIdentifierKind",
      {{"LABEL", "label"}, {"RELATIONSHIP", "relationship"}, {"PROPERTY_KEY", "property key"}},
      "Enumeration of valid Cypher identifier kinds.");
  pyrt::def(m, "_validate_cypher_identifier", &validate_cypher_identifier, arg("name", "str"), py::kw_only(),
            arg("kind", "_CypherIdentifierKind") = kinds.attr("LABEL"), pyrt::result_type{"None"},
            "ValueError \"Invalid <kind>: <repr(name)>\" unless ``name`` is a non-empty text matching\n"
            "``_VALID_CYPHER_IDENT_RE`` as a whole.");
  pyrt::def(m, "_validate_property_keys", &validate_property_keys, arg("properties", "dict[str, Any]"),
            pyrt::result_type{"None"}, "Check every key, in order, as a property key; the first invalid one raises.");
  pyrt::ClassBuilder cls(m, "FalkorDBGraphCapability",
                         "Graph capability over one FalkorDB graph handle borrowed from the store.\n"
                         "Labels, relationship types and property keys written into a statement must\n"
                         "match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError \"Invalid <kind>: <name>\", nothing\n"
                         "sent); values travel as parameters, plain numbers, texts, lists and maps only\n"
                         "(ValueError otherwise, NaN and infinity included). Every ordinary failure of a\n"
                         "statement comes out as RuntimeError \"FalkorDB query failed: <error>\".");
  // Entries made with override list no parameters here; they come from the hook, so the C++
  // functions must keep their parameters in the hook's order. Those made with method or
  // staticmethod spell out their own.
  cls.base(graph_BaseGraphCapability())
      .annotate("graph", "Any")
      .annotate("graph_name", "str")
      .method("__init__", &init, arg("graph", "Any"), arg("graph_name", "str"), pyrt::result_type{"None"},
              "Keep the graph handle and its name. Sends nothing.")
      .method("_execute_query", &execute_query, arg("query", "str"), arg("parameters", "dict[str, Any] | None") = none,
              py::kw_only(), arg("read_only", "bool") = py::bool_(false), pyrt::result_type{"list[dict[str, Any]]"},
              "Run one statement through the handle's ``ro_query`` (``read_only``) or ``query``; the\n"
              "rows as dictionaries keyed by column name (positions as text without a header).")
      .override(hooks::graph::retrieve, &retrieve,
                "Run a statement through the engine's read-only command (a write is refused); every row.")
      .override(hooks::graph::query, &query_, "Run a statement that may write; every row.")
      .override(hooks::graph::upsert_node, &upsert_node,
                "MERGE the node by label and identifier and SET each property; the stored node as a\n"
                "Node (its first label), None when no row came back. ValueError when ``properties``\n"
                "would set the identifier property to None.")
      .override(hooks::graph::upsert_relationship, &upsert_relationship,
                "MERGE a relationship from the source to the target node (each found by its\n"
                "identifying property, of any label) and SET each property; None when an end is\n"
                "missing.")
      .override(hooks::graph::delete_node, &delete_node, "Delete the matching nodes and their relationships;\n"
                "whether one was deleted.",
                {pyrt::differ::result("bool")})
      .override(hooks::graph::delete_nodes, &delete_nodes, "Not offered by this back end: NotImplementedError when awaited.")
      .override(hooks::graph::delete_relationship, &delete_relationship,
                "Delete the relationships of type ``relation`` from the source to the target node\n"
                "(an empty key means \"name\"); whether one was deleted.",
                {pyrt::differ::result("bool")})
      .method("traverse_graph", &traverse_graph, arg("node_properties", "dict[str, Any]"),
              arg("extracted_node_properties", "list[str] | None") = none,
              arg("extracted_relationship_properties", "list[str] | None") = none, arg("depth", "int") = py::int_(3),
              pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
              "Walk 1 to ``depth`` relationships, either direction, from every node matching\n"
              "``node_properties``; (nodes, relationships) as dictionaries, each once, in order of\n"
              "first appearance. A start node is listed only when a path leads back to it.")
      .staticmethod("_build_where_clause_and_params", &build_where, arg("node_properties", "dict[str, Any]"),
                    pyrt::result_type{"tuple[str, dict[str, Any]]"},
                    "\"start.<key> = $<key>\" joined by \" AND \", and the parameters by key.")
      .staticmethod("_build_properties_selection", &build_selection,
                    arg("extracted_node_properties", "list[str] | None"),
                    arg("extracted_relationship_properties", "list[str] | None"), pyrt::result_type{"tuple[str, str]"},
                    "(node, relationship) property selections of the statement.")
      .staticmethod("_build_traverse_cypher_query", &build_statement, arg("where_clause", "str"),
                    arg("node_props_selection", "str"), arg("rel_props_selection", "str"), arg("depth", "int"),
                    pyrt::result_type{"str"}, "The traversal statement: one row per relationship of every path.")
      .staticmethod("_process_and_deduplicate_results", &fold, arg("rows", "list[dict[str, Any]]"),
                    pyrt::result_type{"tuple[list[dict[str, Any]], list[dict[str, Any]]]"},
                    "Nodes and relationships of the rows, each id once, the first row naming it wins.");
  // Also fills the shared handle through which the data store constructs its capability.
  py::object made = cls.finish(fk::graph_capability_class);
  // Has to follow finish, since the function is read from the finished class. Until this line runs
  // the pointer is null, but the module body is then still running and has made no instance that
  // could use it.
  native_execute_query = py::object(made.attr("_execute_query")).release().ptr();  // kept for the life of the process
  pyrt::set_exports(m, {"FalkorDBGraphCapability"});
}

}  // namespace falkordb_graph
}  // namespace
