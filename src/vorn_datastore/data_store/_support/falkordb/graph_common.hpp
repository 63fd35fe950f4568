// What the FalkorDB capability (data_store/falkordb) and the FalkorDB graph
// store share: the name check, the parameter rendering, the one guarded
// execution path with its row shaping, the write statements, the traversal
// statement and its folding, and the client made without contacting the
// server.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::falkordb {

namespace py = pybind11;

// ValueError "Invalid <str(kind)>: <repr(name)>" unless `name` is a text
// matching ^[A-Za-z_][A-Za-z0-9_]*$ as a whole (None and "" fail too).
void check_name(py::handle name, py::handle kind);
// The same with a fixed kind word ("label", "relationship", "property key").
void check_name(py::handle name, const char* kind);
// Every key of `properties`, in order, as a property key.
void check_property_keys(py::handle properties, py::handle kind);

// The parameters as the client's "CYPHER name=value" header can carry them
// safely: a new dict of built-in values (an int or float subclass becomes its
// plain value, a text subclass plain text, tuples lists). ValueError for a
// parameter name that is no identifier, a non-finite float, a map key that is
// no non-empty text without a backtick, and any other kind of value; nothing
// has been sent then.
py::dict render_params(py::handle parameters);

// Rows of a client result: dicts (copied), header pairs, `columns`, or
// positions; RuntimeError for a row whose width differs from the header.
py::list shape_rows(py::handle result);

// Awaits graph.query / graph.ro_query(statement, params=<rendered>) and shapes
// the rows; every ordinary error becomes RuntimeError "FalkorDB query failed:
// <error>" chained to it (the rendering's ValueError comes first, unwrapped).
pyrt::Task execute(py::object graph, py::object statement, py::object parameters, bool read_only);

// What `make()` returns, or the error it raised, as an outcome.
template <class Make>
pyrt::Outcome outcome_of(Make&& make) {
  try {
    return pyrt::Outcome{make(), py::object()};
  } catch (py::error_already_set& e) {
    e.restore();
    return pyrt::detail::caught_error();
  } catch (py::builtin_exception& e) {
    e.set_error();
    return pyrt::detail::caught_error();
  }
}

// --- statements -------------------------------------------------------------
struct Statement {
  std::string text;
  py::dict params;
};
// ValueError when `properties` would set the identifier property to None: the
// node could no longer be found by it.
void refuse_null_identifier(py::handle properties, py::handle identifier_key);
Statement node_upsert(py::handle label, py::handle key, py::handle value, py::handle properties);
Statement relationship_upsert(py::handle skey, py::handle svalue, py::handle relation, py::handle tkey,
                              py::handle tvalue, py::handle properties);
// `counted` is what the RETURN counts: "*", or the variable ("n", "r").
Statement node_delete(py::handle label, py::handle key, py::handle value, const char* counted);
Statement relationship_delete(py::handle skey, py::handle svalue, py::handle relation, py::handle tkey,
                              py::handle tvalue, const char* counted);

// The statement through `self`'s `_execute_query` (write path), not yet
// awaited: the shared native path on `self.<graph_attr>` at once when the
// class keeps `native` (the registered `_execute_query`), else the class's own.
py::object start(py::handle self, PyObject* native, const char* graph_attr, Statement&& s);

// The upserts of arguments as the capability's resolvers return them, sent by
// `start`: the stored Node (None without a row), the Edge (None without one).
pyrt::Task merge_node(py::object self, PyObject* native, const char* graph_attr, py::tuple resolved);
pyrt::Task merge_relationship(py::object self, PyObject* native, const char* graph_attr, py::tuple resolved);

// Results of the writes: the Node of the first row's "n" (None when absent),
// the Edge of the first row, whether the first row's "deleted" is above 0.
py::object node_of_rows(py::handle rows, py::handle label, py::handle key, py::handle value);
py::object edge_of_rows(py::handle rows, py::handle relation, py::handle svalue, py::handle tvalue);
bool deleted_of_rows(py::handle rows);

// --- traversal --------------------------------------------------------------
py::tuple where_clause_and_params(py::handle node_properties);
py::tuple properties_selection(py::handle extracted_node_properties, py::handle extracted_relationship_properties);
py::str traverse_statement(py::handle where_clause, py::handle node_selection, py::handle rel_selection,
                           py::handle depth);
// (nodes, relationships) of the flat rows, each id once, first row wins.
py::tuple fold_rows(py::handle rows);
// The checks of a traversal, in order: empty start, depth, the start keys,
// the two selections. Returns the depth as a plain int.
py::object check_traversal(py::handle node_properties, py::handle extracted_node_properties,
                           py::handle extracted_relationship_properties, py::handle depth);
// The caller's traversal arguments read once (plain dict, plain lists of
// text; None and an empty start mapping as given): the copies are what gets
// checked and written.
struct TraversalArgs {
  py::object node_properties, node_names, relationship_names;
};
TraversalArgs plain_traversal_args(py::handle node_properties, py::handle extracted_node_properties,
                                   py::handle extracted_relationship_properties);

// --- client -----------------------------------------------------------------
// The `FalkorDB` client over `pool`, made so that nothing is sent until its
// first command: the client's own construction probes the server, so the
// real client is made (off the event loop) when the first command runs, and
// the object returned forwards to it. TypeError at once for options the
// client does not take (or `connection_pool` again).
py::object deferred_client(py::handle client_class, py::handle pool, py::dict options);

}  // namespace vorn::datastore::falkordb
