// The Neo4j statements and row folding shared by the graph capability and the
// graph data store.
#include "vorn_datastore/data_store/neo4j/_support/statements.hpp"

#include <string>
#include <utility>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"

namespace py = pybind11;
using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;

namespace vorn::datastore::neo4j {
namespace {

// Calls f(element) for each element of any iterable (read once into a list or tuple).
template <class F>
void each(py::handle iterable, const char* what, F&& f) {
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(iterable.ptr(), what));
  if (!fast) throw py::error_already_set();
  pyrt::for_each_element(fast, std::forward<F>(f));
}


std::string selection(py::handle names, const char* var) {
  if (names.is_none() || !pyrt::truth(names)) return std::string("properties: properties(") + var + ")";
  std::string out = "properties: {";
  bool first = true;
  each(names, "property names must be a list of texts", [&](py::object name) {
    if (!first) out += ", ";
    first = false;
    out += text(name) + ": " + var + "." + text(name);
  });
  return out + "}";
}

}  // namespace

std::string text(py::handle name) { return std::string(pyrt::utf8(name, "A name")); }


py::object first_row(py::handle rows) {
  if (!pyrt::truth(rows)) return py::none();
  return rows[py::int_(0)];
}

py::object row_get(py::handle row, const char* key) {
  return pyrt::call_method(row, pyrt::name<"get">(), py::str(key));
}


// The identifier property set to None would take it off the node, which the
// statement then could no longer find by it.
void refuse_null_identifier(py::handle properties, py::handle key) {
  if (properties.is_none() || !PyDict_Check(properties.ptr())) return;
  PyObject* value = PyDict_GetItemWithError(properties.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  if (value == Py_None)
    throw py::value_error("properties must not set the identifier key " + pyrt::shown_repr(key) +
                          " to None: the node would lose its identifier.");
}


py::tuple where_clause_and_params(py::object node_properties) {
  std::string where;
  py::dict params;
  long i = 0;
  pyrt::for_each_item(node_properties, [&](py::object key, py::object value) {
    const std::string name = "start_prop_" + std::to_string(i++);
    if (!where.empty()) where += " AND ";
    where += "start." + text(key) + " = $" + name;
    params[py::str(name)] = value;
  });
  return py::make_tuple(py::str(where), params);
}

py::tuple properties_selection(py::object extracted_node_properties, py::object extracted_relationship_properties) {
  return py::make_tuple(py::str(selection(extracted_node_properties, "n")),
                        py::str(selection(extracted_node_properties, "start")),
                        py::str(selection(extracted_relationship_properties, "r")));
}

py::str traverse_cypher_query(py::object where_clause, py::object start_props_selection,
                              py::object node_props_selection, py::object rel_props_selection, py::object depth) {
  const std::string d = std::string(py::str(depth));
  std::string q = "\nMATCH (start)\nWHERE " + text(where_clause) + "\nWITH start, {\n    id: id(start),\n"
                  "    labels: labels(start),\n    " + text(start_props_selection) + "\n} as startNode\nCALL {\n"
                  "    WITH start\n    MATCH path = (start)-[*1.." + d + "]-(n)\n"
                  "    UNWIND relationships(path) as r\n    WITH DISTINCT n, r\n    RETURN\n"
                  "        collect(DISTINCT {\n            id: id(n),\n            labels: labels(n),\n"
                  "            " + text(node_props_selection) + "\n        }) as nodes,\n"
                  "        collect(DISTINCT {\n            id: id(r),\n            type: type(r),\n"
                  "            start_node: id(startNode(r)),\n            end_node: id(endNode(r)),\n"
                  "            " + text(rel_props_selection) + "\n        }) as relationships\n}\n"
                  "RETURN startNode, nodes, relationships\n";
  return py::str(q);
}

py::object add_if_unseen(py::object item, py::object seen, py::object collection) {
  py::object id = item[py::str("id")];
  const int found = PySet_Contains(seen.ptr(), id.ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) {
    if (PySet_Add(seen.ptr(), id.ptr()) < 0) throw py::error_already_set();
    if (PyList_Append(collection.ptr(), item.ptr()) < 0) throw py::error_already_set();
  }
  return py::none();
}

py::tuple process_and_deduplicate(py::object results) {
  py::list nodes, relationships;
  py::set seen_nodes, seen_relationships;
  each(results, "results must be a list of rows", [&](py::object row) {
    py::object start = row_get(row, "startNode");
    if (!start.is_none() && pyrt::truth(start)) add_if_unseen(start, seen_nodes, nodes);
    py::object row_nodes = row_get(row, "nodes");
    if (!row_nodes.is_none())
      each(row_nodes, "a row's nodes must be a list", [&](py::object n) { add_if_unseen(n, seen_nodes, nodes); });
    py::object row_rels = row_get(row, "relationships");
    if (!row_rels.is_none())
      each(row_rels, "a row's relationships must be a list", [&](py::object r) { add_if_unseen(r, seen_relationships, relationships); });
  });
  return py::make_tuple(nodes, relationships);
}

py::object check_traversal_args(py::handle node_properties, py::handle extracted_node_properties,
                                py::handle extracted_relationship_properties, py::handle depth) {
  if (node_properties.is_none() || !pyrt::truth(node_properties))
    throw py::value_error("node_properties cannot be empty");
  const int below = PyObject_RichCompareBool(depth.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) throw py::value_error("depth must be at least 1");
  pyrt::for_each_item(node_properties, [](py::object key, py::object) { check_identifier(key, Kind::PropertyKey); });
  for (py::handle names : {extracted_node_properties, extracted_relationship_properties})
    if (!names.is_none() && pyrt::truth(names))
      each(names, "property names must be a list of texts", [](py::object name) { check_identifier(name, Kind::PropertyKey); });
  py::object d = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!d) throw py::error_already_set();
  return d;
}

long deleted_of(py::handle rows) {
  py::object row = first_row(rows);
  if (row.is_none()) return 0;
  py::object deleted = row_get(row, "deleted");
  if (deleted.is_none()) return 0;
  return static_cast<long>(pyrt::to_integer(deleted, "deleted"));
}

// `async with manager:` around `body`: __aexit__ sees the body's error, which then goes on.
pyrt::Task async_with(py::object manager, py::object body_awaitable) {
  py::object enter = manager.attr("__aenter__")();
  co_await pyrt::await_(std::move(enter));
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(body_awaitable));
  {
    py::object exit_call = got ? manager.attr("__aexit__")(py::none(), py::none(), py::none())
                               : manager.attr("__aexit__")(py::type::of(got.error), got.error,
                                                           got.error.attr("__traceback__"));
    co_await pyrt::await_(std::move(exit_call));
  }
  if (!got) got.raise();
  co_return got.value;
}

}  // namespace vorn::datastore::neo4j
