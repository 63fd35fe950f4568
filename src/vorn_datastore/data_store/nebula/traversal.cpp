// The walk out from matching vertices (see traversal.hpp). The rows are turned
// into records and merged here, natively: every value read from a row goes
// through the client's own conversion once, and the per-start maps and the
// seen-id sets are plain dicts and sets.
#include "vorn_datastore/data_store/nebula/traversal.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/nebula/graph.hpp"
#include "vorn_datastore/data_store/nebula/literal.hpp"

namespace py = pybind11;

namespace vorn::datastore::nebula {
namespace {

using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;

// row[column], or a null object when the row lacks it.
py::object cell(py::handle row, py::handle column) {
  if (PyDict_Check(row.ptr())) {
    // The result is borrowed, and null stands for both a missing key and a failed lookup;
    // PyErr_Occurred tells the two apart. A plain miss is returned as a null object.
    PyObject* got = PyDict_GetItemWithError(row.ptr(), column.ptr());
    if (!got && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(got);
  }
  // Rows that are not dicts are asked for membership first, so a missing column gives a null
  // object here too instead of a lookup error.
  const int has = PySequence_Contains(row.ptr(), column.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return py::object();
  return py::reinterpret_borrow<py::object>(row)[column];
}

// The unwrapped value of the column, or `fallback` (made only when needed).
template <typename Fallback>
py::object unwrapped(py::handle row, py::handle column, Fallback&& fallback) {
  // The fallback stands in for a missing column. A column that is present but holds None goes
  // through unwrap_value like other values.
  py::object raw = cell(row, column);
  return raw ? unwrap_value(raw) : py::object(fallback());
}

bool contains(py::handle container, py::handle key) {
  const int has = PySequence_Contains(container.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  return has == 1;
}

void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The properties column is a parameter because the two statements name it differently:
// "properties" in the start statement, but "node_props" in the GO statement, whose rows also carry
// "rel_props".
py::dict node_record(py::handle id, py::handle row, py::handle properties_column) {
  py::dict record;
  record[pyrt::name<"id">()] = id;
  record[pyrt::name<"labels">()] = unwrapped(row, pyrt::name<"labels">(), [] { return py::list(); });
  record[pyrt::name<"properties">()] = unwrapped(row, properties_column, [] { return py::dict(); });
  return record;
}

// Calls f(record) for each value of a mapping, in its order.
template <typename F>
void each_value(py::handle mapping, F&& f) {
  // Both branches walk a list of the values taken beforehand, so the callback may change the
  // records, or even the mapping, without disturbing the loop.
  py::object values = PyDict_Check(mapping.ptr()) ? py::reinterpret_steal<py::object>(PyDict_Values(mapping.ptr()))
                                                  : py::list(py::reinterpret_borrow<py::object>(mapping).attr("values")());
  if (!values) throw py::error_already_set();
  for (py::handle v : values) f(v);
}

// None or an empty list of names means no selection, and the records keep their full properties.
void narrow(py::handle records, py::handle names) {
  if (names.is_none() || !pyrt::truth(names)) return;
  each_value(records, [&](py::handle record) {
    py::object current = cell(record, pyrt::name<"properties">());
    // Missing or None properties count as empty, so the record ends up with an empty dict rather
    // than raising.
    py::object properties = (current && !current.is_none()) ? current : py::object(py::dict());
    // The record is changed in place but gets a new properties dict; the old dict is left as it
    // was.
    set_item(record, pyrt::name<"properties">(), extract_properties(properties, names));
  });
}

// The seen set outlives one call and is shared by the walks of all start vertices. If the walks
// from A and from B both reach C, the record from A's walk is kept and B's is dropped.
void merge_into(py::handle records, py::handle out, py::handle seen) {
  each_value(records, [&](py::handle record) {
    py::object id = py::reinterpret_borrow<py::object>(record)[pyrt::name<"id">()];
    if (contains(seen, id)) return;
    if (PySet_Add(seen.ptr(), id.ptr()) < 0 || PyList_Append(out.ptr(), record.ptr()) < 0)
      throw py::error_already_set();
  });
}

// One start vertex's rows built, narrowed and merged into the result.
void merge_start(py::handle self, py::handle start_id, py::handle start_data, py::handle rows,
                 py::handle extracted_node_properties, py::handle extracted_relationship_properties, py::handle nodes,
                 py::handle relationships, py::handle seen_nodes, py::handle seen_relationships) {
  // Expects a pair of mappings, nodes first and relationships second, also from an override.
  py::object built = pyrt::call_method(self, pyrt::name<"_build_graph_structures">(), start_id, start_data, rows);
  py::object nodes_dict = built[py::int_(0)];
  py::object relationships_dict = built[py::int_(1)];
  // Works by changing the records in place: its return value is ignored, and the same two mappings
  // are merged next.
  pyrt::call_method(self, pyrt::name<"_filter_properties">(), nodes_dict, relationships_dict,
                    extracted_node_properties, extracted_relationship_properties);
  merge_into(nodes_dict, nodes, seen_nodes);
  merge_into(relationships_dict, relationships, seen_relationships);
}

void check_traversal(py::handle node_properties, py::handle depth) {
  if (node_properties.is_none() || !pyrt::truth(node_properties))
    throw py::value_error("node_properties cannot be empty");
  py::int_ one(1);
  // Compared through Python, so an integer of any size works without conversion to a C type. A
  // depth that cannot be compared with 1 gives -1, and its own error is passed on.
  const int below = PyObject_RichCompareBool(depth.ptr(), one.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) throw py::value_error("depth must be at least 1");
}

py::list starts_of(py::handle rows) {
  py::list starts;
  for (py::handle row : rows) {
    // node_id is indexed directly, so a row without it raises, whereas missing labels or
    // properties fall back to empty values in node_record.
    py::object id = unwrap_value(py::reinterpret_borrow<py::object>(row)[pyrt::name<"node_id">()]);
    py::dict record = node_record(id, row, pyrt::name<"properties">());
    starts.append(py::make_tuple(id, record));
  }
  return starts;
}

}  // namespace

// Expects at least one pair: an empty mapping would leave nothing after WHERE. traverse_graph
// refuses that case before it gets here.
std::string start_statement(py::handle node_properties, bool python_bools) {
  // one pass over the pairs: each key is checked and written, each value
  // written (its str() at most once), from the same read
  std::string conditions;
  pyrt::for_each_item(node_properties, [&](py::object key, py::object value) {
    // Has to come before the key is appended, because the key goes into the text unquoted, as part
    // of a property path.
    check_identifier(key, Kind::PropertyKey);
    if (!conditions.empty()) conditions += " AND ";
    conditions += "properties(v0).";
    conditions += pyrt::utf8(key, "A property key");
    conditions += " == ";
    // Matches bool objects alone, so the integer 1 still goes to append_literal. With python_bools
    // set, {"active": True} gives properties(v0).active == True.
    if (python_bools && PyBool_Check(value.ptr()))
      conditions += value.ptr() == Py_True ? "True" : "False";
    else
      append_literal(conditions, value);
  });
  // starts_of reads the rows by the aliases node_id, labels and properties, so a change to one of
  // them must be made in both places.
  return "\n            MATCH (v0)\n            WHERE " + conditions +
         "\n            RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties\n        ";
}

std::string traversal_statement(py::handle start_node_id, py::handle depth) {
  // Reduces the depth to a plain integer before it becomes text. A float such as 2.0 is refused
  // with TypeError.
  py::object steps = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!steps) throw py::error_already_set();
  // A depth of 3 gives GO 1 TO 3 STEPS. BIDIRECT follows edges in both directions, and the YIELD
  // aliases are the column names that process_node and process_relationship look up.
  return "\n        GO 1 TO " + pyrt::shown(steps) + " STEPS FROM " + quoted_display(start_node_id) +
         "\n        OVER * BIDIRECT"
         "\n        YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
         "\n              rank(edge) AS rel_rank, properties(edge) AS rel_props,"
         "\n              id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props"
         "\n        ";
}

pyrt::Task traverse_graph(py::object self, py::object node_properties, py::object extracted_node_properties,
                          py::object extracted_relationship_properties, py::object depth) {
  // the caller's arguments read once: the steps get the plain copies
  pyrt::Held<vorn::datastore::cypher::TraversalArguments> args = vorn::datastore::cypher::plain_traversal_arguments(
      node_properties, extracted_node_properties, extracted_relationship_properties);
  // The depth is checked as the caller gave it and again as a plain integer: 0.5 fails here with
  // ValueError, while 2.5 passes here and fails in PyNumber_Index with TypeError.
  check_traversal(args.start, depth);
  // the depth written into every GO statement: one plain integer, checked
  pyrt::Held<> steps = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!steps) throw py::error_already_set();
  // An object may compare one way and convert to another number, so the integer that is really
  // written into the statements is checked as well.
  check_traversal(args.start, steps);
  py::object finding = pyrt::call_method(self, pyrt::name<"_find_starting_nodes">(), args.start);
  pyrt::Held<> starts = co_await pyrt::await_(std::move(finding));
  // Copies the result into a list of its own, so an override of _find_starting_nodes may return
  // another iterable, and later changes to its result do not reach the loop.
  pyrt::Held<py::list> pending = py::reinterpret_steal<py::list>(PySequence_List(starts.ptr()));
  if (!pending) throw py::error_already_set();
  pyrt::Held<py::list> nodes;
  pyrt::Held<py::list> relationships;
  // Vertices and relationships are tracked in separate sets, so an id in one kind cannot hide the
  // same id in the other.
  pyrt::Held<py::set> seen_nodes;
  pyrt::Held<py::set> seen_relationships;
  // The walks run one after another: the rows of one start vertex are awaited and merged before
  // the next statement is sent. The order of the starts therefore decides which record of a shared
  // vertex is kept.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pending.ptr()); ++i) {
    pyrt::Held<> start_id = pending[py::int_(i)][py::int_(0)];
    pyrt::Held<> start_data = pending[py::int_(i)][py::int_(1)];
    py::object walking = pyrt::call_method(self, pyrt::name<"_execute_traversal">(), start_id, steps);
    pyrt::Held<> rows = co_await pyrt::await_(std::move(walking));
    merge_start(self, start_id, start_data, rows, args.node_names, args.relationship_names, nodes, relationships,
                seen_nodes, seen_relationships);
  }
  co_return py::make_tuple(nodes, relationships);
}

pyrt::Task find_starting_nodes(py::object self, py::object node_properties, TraversalFamily family) {
  // The statement is built, and its keys checked, before the runner is called, so a bad key raises
  // without anything being sent. The runner is looked up on the instance, where an override
  // applies.
  py::object call = self.attr(family.runner)(py::str(start_statement(node_properties, family.python_bools)));
  pyrt::Held<> rows = co_await pyrt::await_(std::move(call));
  co_return starts_of(rows);
}

pyrt::Task execute_traversal(py::object self, py::object start_node_id, py::object depth, TraversalFamily family) {
  // A depth that is not an integer raises while the text is built, before the runner is called.
  py::object call = self.attr(family.runner)(py::str(traversal_statement(start_node_id, depth)));
  co_return co_await pyrt::await_(std::move(call));
}

void process_node(py::handle record, py::handle nodes_dict) {
  py::object id = unwrapped(record, pyrt::name<"node_id">(), [] { return py::none(); });
  if (!pyrt::truth(id) || contains(nodes_dict, id)) return;  // null, empty text or zero: no vertex
  // The start vertex is already in the mapping when rows are processed, so a walk that leads back
  // to it does not replace its record.
  set_item(nodes_dict, id, node_record(id, record, pyrt::name<"node_props">()));
}

void process_relationship(py::handle record, py::handle relationships_dict) {
  auto none = [] { return py::none(); };
  py::object src = unwrapped(record, pyrt::name<"src">(), none);
  py::object dst = unwrapped(record, pyrt::name<"dst">(), none);
  py::object type = unwrapped(record, pyrt::name<"rel_type">(), none);
  // A row without a rank column counts as rank 0, the default rank of an edge in nGQL, so the id
  // has the same form with or without it.
  py::object rank = unwrapped(record, pyrt::name<"rel_rank">(), [] { return py::int_(0); });
  // Each part is written with its str(). Source "a", type "follows", rank 0 and target "b" give
  // a-[follows@0]->b; the rank keeps parallel edges of one type between the same vertices apart.
  py::object id = py::reinterpret_steal<py::object>(
      PyUnicode_FromFormat("%S-[%S@%S]->%S", src.ptr(), type.ptr(), rank.ptr(), dst.ptr()));
  if (!id) throw py::error_already_set();
  if (contains(relationships_dict, id)) return;
  py::dict out;
  out[pyrt::name<"id">()] = id;
  out[pyrt::name<"type">()] = type;
  out[pyrt::name<"start_node">()] = src;
  out[pyrt::name<"end_node">()] = dst;
  out[pyrt::name<"properties">()] = unwrapped(record, pyrt::name<"rel_props">(), [] { return py::dict(); });
  set_item(relationships_dict, id, out);
}

py::tuple build_graph_structures(py::handle start_node_id, py::handle start_node_data, py::handle traverse_results) {
  py::dict nodes;
  py::dict relationships;
  // Entered first, so the start vertex leads the nodes and is present even when the walk returns
  // no rows.
  nodes[start_node_id] = start_node_data;
  for (py::handle row : traverse_results) {
    process_node(row, nodes);
    process_relationship(row, relationships);
  }
  return py::make_tuple(nodes, relationships);
}

void filter_properties(py::handle nodes_dict, py::handle relationships_dict, py::handle extracted_node_properties,
                       py::handle extracted_relationship_properties) {
  // The two selections are independent: leaving one as None keeps the full properties of that kind
  // while the other is narrowed.
  narrow(nodes_dict, extracted_node_properties);
  narrow(relationships_dict, extracted_relationship_properties);
}

py::dict extract_properties(py::handle properties, py::handle property_names) {
  py::dict out;
  for (py::handle name : property_names) {
    // Names that are absent are left out rather than set to None, and a repeated name is read
    // once. Properties {a: 1, b: 2} with the names b, c, b give {b: 2}.
    if (contains(out, name) || !contains(properties, name)) continue;
    out[name] = unwrap_value(py::reinterpret_borrow<py::object>(properties)[name]);
  }
  return out;
}

}  // namespace vorn::datastore::nebula
