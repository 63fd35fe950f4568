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
#include "vorn_core/schema/graph.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"

namespace py = pybind11;
using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;

namespace vorn::datastore::neo4j {
namespace {

// Calls f(element) for each element of any iterable (read once into a list or tuple).
template <class F>
void each(py::handle iterable, const char* what, F&& f) {
  // A list or tuple is used as it is; other iterables are read into a new list. The text in what
  // becomes the TypeError message when the value is not iterable.
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(iterable.ptr(), what));
  if (!fast) throw py::error_already_set();
  pyrt::for_each_element(fast, std::forward<F>(f));
}

// Builds one entry of a Cypher map. Without names it takes the full properties; the names "name"
// and "age" with variable n give properties: {name: n.name, age: n.age}. Names are written in
// unquoted, so they must have passed check_identifier, which traverse does through
// check_traversal_args.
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

// The row's `column`, or the value sent for it: when the row lacks the column,
// and also when it holds None if the style says so.
py::object returned_or_sent(py::handle row, const char* column, py::handle sent, const RelationshipStyle& style) {
  // The default of get applies to a missing column alone, so a None sent back by the server stays
  // None in this style.
  if (!style.none_keeps_sent) return pyrt::call_method(row, pyrt::name<"get">(), py::str(column), sent);
  // Without a default, a missing column and a None look the same, and both are replaced by the
  // sent value.
  py::object got = pyrt::call_method(row, pyrt::name<"get">(), py::str(column));
  return got.is_none() ? py::reinterpret_borrow<py::object>(sent) : got;
}

// A returned record's identifier as text: the records take text, and the
// write has already been committed.
py::object identifier_text(py::handle value) {
  // An exact str is returned unchanged; everything else goes through str(), so the number 42
  // becomes "42".
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::str(value);
}

}  // namespace

// Returns an owned copy, so the callers can join it into a statement after the Python object is
// gone. It is used for names and for ready-made fragments alike and checks nothing about their
// form.
std::string text(py::handle name) { return std::string(pyrt::utf8(name, "A name")); }


py::object first_row(py::handle rows) {
  // None and an empty result are treated alike: the callers read None as "the statement matched
  // nothing".
  if (!pyrt::truth(rows)) return py::none();
  return rows[py::int_(0)];
}

py::object row_get(py::handle row, const char* key) {
  // A missing key and a stored None both come back as None, and the callers do not tell them
  // apart.
  return pyrt::call_method(row, pyrt::name<"get">(), py::str(key));
}


// The identifier property set to None would take it off the node, which the
// statement then could no longer find by it.
void refuse_null_identifier(py::handle properties, py::handle key) {
  // With no mapping there is nothing to set, so the check is skipped.
  if (properties.is_none() || !PyDict_Check(properties.ptr())) return;
  // A null result means either that the key is absent, which is fine, or that the lookup failed;
  // the error indicator decides.
  PyObject* value = PyDict_GetItemWithError(properties.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  // Other values are let through. They change the identifier, and merge_node then reports the one
  // found on the returned node.
  if (value == Py_None)
    throw py::value_error("properties must not set the identifier key " + pyrt::shown_repr(key) +
                          " to None: the node would lose its identifier.");
}


py::tuple where_clause_and_params(py::object node_properties) {
  std::string where;
  py::dict params;
  long i = 0;
  pyrt::for_each_item(node_properties, [&](py::object key, py::object value) {
    // Parameters are numbered rather than named after the property. {"name": "x", "age": 3} gives
    // start.name = $start_prop_0 AND start.age = $start_prop_1, with "x" and 3 bound under those
    // names. The variable start has to match the MATCH in traverse_cypher_query.
    const std::string name = "start_prop_" + std::to_string(i++);
    if (!where.empty()) where += " AND ";
    where += "start." + text(key) + " = $" + name;
    params[py::str(name)] = value;
  });
  return py::make_tuple(py::str(where), params);
}

// The order is n, start, r, while _build_traverse-style callers put the start selection first:
// traverse passes element 1 before element 0. Both node variables share one list of names.
py::tuple properties_selection(py::object extracted_node_properties, py::object extracted_relationship_properties) {
  return py::make_tuple(py::str(selection(extracted_node_properties, "n")),
                        py::str(selection(extracted_node_properties, "start")),
                        py::str(selection(extracted_relationship_properties, "r")));
}

py::str traverse_cypher_query(py::object where_clause, py::object start_props_selection,
                              py::object node_props_selection, py::object rel_props_selection, py::object depth) {
  // The upper bound of a variable-length pattern cannot be a query parameter in Cypher, so the
  // depth is written in as text. traverse passes the plain integer that check_traversal_args
  // returned.
  const std::string d = std::string(py::str(depth));
  // A depth of 2 gives the pattern [*1..2], without an arrow, so relationships are followed in
  // both directions. The subquery aggregates without a grouping key, so a start node without
  // neighbours still returns its row, with two empty lists. DISTINCT removes repeats within one
  // start node; repeats between start nodes are left to fold_rows, which reads the three returned
  // columns by name.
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
  // An item without an id raises here; there is no fallback to compare it by.
  py::object id = item[py::str("id")];
  // The C set call needs a real Python set and returns -1 on failure, for instance for an id that
  // cannot be hashed.
  const int found = PySet_Contains(seen.ptr(), id.ptr());
  if (found < 0) throw py::error_already_set();
  if (!found) {
    if (PySet_Add(seen.ptr(), id.ptr()) < 0) throw py::error_already_set();
    if (PyList_Append(collection.ptr(), item.ptr()) < 0) throw py::error_already_set();
  }
  return py::none();
}

namespace {
template <class Add>
py::tuple fold_rows(py::handle results, Add&& add) {
  // Both lists and both sets span the whole result, so duplicates are removed across rows and the
  // first record in row order is kept.
  py::list nodes, relationships;
  py::set seen_nodes, seen_relationships;
  each(results, "results must be a list of rows", [&](py::object row) {
    py::object start = row_get(row, "startNode");
    // Start nodes and reached nodes share one set. If row 1 starts at node 5 and row 2 reaches
    // node 5 again, the node is listed once, with the record from row 1.
    if (!start.is_none() && pyrt::truth(start)) add(start, seen_nodes, nodes);
    py::object row_nodes = row_get(row, "nodes");
    if (!row_nodes.is_none())
      each(row_nodes, "a row's nodes must be a list", [&](py::object n) { add(n, seen_nodes, nodes); });
    // Relationships have a set of their own because node ids and relationship ids are numbered
    // separately: node 5 and relationship 5 must both be kept.
    py::object row_rels = row_get(row, "relationships");
    if (!row_rels.is_none())
      each(row_rels, "a row's relationships must be a list",
           [&](py::object r) { add(r, seen_relationships, relationships); });
  });
  return py::make_tuple(nodes, relationships);
}
}  // namespace

py::tuple process_and_deduplicate(py::object results) {
  return fold_rows(results, [](py::object item, py::object seen, py::object collection) {
    add_if_unseen(std::move(item), std::move(seen), std::move(collection));
  });
}

// Runs the same fold with a Python callable in place of the native step. It gets the item, the
// seen set and the list, has to update the last two itself, and its return value is ignored.
py::tuple process_and_deduplicate_with(py::handle results, py::handle add) {
  return fold_rows(results, [&](py::object item, py::object seen, py::object collection) { add(item, seen, collection); });
}

py::object check_traversal_args(py::handle node_properties, py::handle extracted_node_properties,
                                py::handle extracted_relationship_properties, py::handle depth) {
  // Without a property the WHERE clause of the traversal would be empty, so None and an empty
  // mapping are refused first.
  if (node_properties.is_none() || !pyrt::truth(node_properties))
    throw py::value_error("node_properties cannot be empty");
  // Compared as the caller gave it, so that 0.5 fails with the depth message, while 2.5 passes
  // here and is refused by PyNumber_Index below with TypeError.
  const int below = PyObject_RichCompareBool(depth.ptr(), py::int_(1).ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  if (below) throw py::value_error("depth must be at least 1");
  // Property names end up in the query text, where they cannot be bound as parameters, so the keys
  // and both lists of names are checked before the first statement is built.
  pyrt::for_each_item(node_properties, [](py::object key, py::object) { check_identifier(key, Kind::PropertyKey); });
  for (py::handle names : {extracted_node_properties, extracted_relationship_properties})
    if (!names.is_none() && pyrt::truth(names))
      each(names, "property names must be a list of texts", [](py::object name) { check_identifier(name, Kind::PropertyKey); });
  py::object d = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!d) throw py::error_already_set();
  // the integer written into the text is the one checked
  const int plain_below = PyObject_RichCompareBool(d.ptr(), py::int_(1).ptr(), Py_LT);
  if (plain_below < 0) throw py::error_already_set();
  if (plain_below) throw py::value_error("depth must be at least 1");
  // The caller must go on with this integer and not with its own depth object, because this is the
  // value that passed the last check.
  return d;
}

long deleted_of(py::handle rows) {
  py::object row = first_row(rows);
  // No row, and a row whose count is missing or None, both count as nothing deleted.
  if (row.is_none()) return 0;
  py::object deleted = row_get(row, "deleted");
  if (deleted.is_none()) return 0;
  return static_cast<long>(pyrt::to_integer(deleted, "deleted"));
}

// `async with manager:` around `body`: __aexit__ sees the body's error, which then goes on.
pyrt::Task async_with(py::object manager, py::object body_awaitable) {
  py::object enter = manager.attr("__aenter__")();
  // The value of __aenter__ is not used. The body was created by the caller but is awaited after
  // this step, so it does not run if entering fails.
  co_await pyrt::await_(std::move(enter));
  // The outcome is captured instead of thrown because C++ does not allow co_await inside a catch
  // handler, and __aexit__ has to be awaited after a failure too.
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(body_awaitable));
  {
    // As in Python's own protocol, success passes three Nones, and failure passes the error's
    // type, the error and its traceback.
    py::object exit_call = got ? manager.attr("__aexit__")(py::none(), py::none(), py::none())
                               : manager.attr("__aexit__")(py::type::of(got.error), got.error,
                                                           got.error.attr("__traceback__"));
    co_await pyrt::await_(std::move(exit_call));
  }
  // The result of __aexit__ is not looked at, so a true value does not suppress the error as it
  // would in a Python async with. If __aexit__ itself raises, that error leaves the function
  // before this line.
  if (!got) got.raise();
  co_return got.value;
}

// --- the writes and the traversal ----------------------------------------------------

pyrt::Task send_through(Query direct, PyObject* native, py::object self, std::string statement, py::dict params) {
  py::str text(statement);
  bool own = false;
  {
    // The lookup is on the class: finding the native function there means that query was not
    // overridden, and the statement can go straight to direct. Another object there sends the call
    // through the Python method, so the override applies. The inner block drops the reference
    // before the coroutine suspends.
    py::object found = py::type::of(self).attr(py::str("query"));
    own = found.ptr() == native;
  }
  if (own) co_return co_await direct(std::move(self), std::move(text), std::move(params));
  py::object call = pyrt::call_method(self, pyrt::name<"query">(), std::move(text), std::move(params));
  co_return co_await pyrt::await_(std::move(call));
}

pyrt::Task merge_node(Send send, py::object self, py::object label, py::object key, py::object value,
                      py::object properties) {
  // Held by the coroutine because they are needed again after the statement has been awaited, to
  // build the returned node.
  pyrt::Held<> l = label, k = key, v = value;
  check_identifier(l, Kind::Label);
  check_identifier(k, Kind::PropertyKey);
  // From here on the converted mapping is used, so the null check below and the $properties
  // parameter see the same data.
  properties = vorn::datastore::cypher::plain_mapping(properties, "properties");
  const bool set = !properties.is_none() && pyrt::truth(properties);
  if (set) refuse_null_identifier(properties, k);
  // Label and key are checked names written into the text, while the values are bound. Label
  // Person and key name give MERGE (n:Person {name: $identifier_value}).
  std::string statement = "MERGE (n:" + text(l) + " {" + text(k) + ": $identifier_value}) ";
  // += adds or overwrites the given properties and leaves the node's others in place. The clause
  // and the properties parameter depend on the same flag, since a clause without its parameter
  // would fail.
  if (set) statement += "SET n += $properties ";
  statement += "RETURN n";
  pyrt::Held<py::dict> params;
  params["identifier_value"] = v;
  if (set) params["properties"] = properties;
  pyrt::Held<> rows = co_await send(std::move(self), statement, std::move(params));
  py::object row = first_row(rows);
  if (row.is_none()) co_return py::none();
  py::object stored = row_get(row, "n");
  // With nothing usable returned, the node is still built, from the value and label that were sent
  // and with empty metadata.
  if (stored.is_none() || !pyrt::truth(stored)) stored = py::dict();
  py::object id = v;
  py::dict metadata;
  pyrt::for_each_item(stored, [&](py::object name, py::object got) {
    // The identifier becomes the id and is kept out of the metadata. The stored value wins over
    // the sent one: merging on name "a" with properties {"name": "b"} returns a node with id "b".
    if (name.equal(k))
      id = got;
    else
      metadata[name] = got;
  });
  // The write has been made by now, so an identifier that is not text is converted rather than
  // refused.
  co_return vorn::core_lib::node_class()(py::arg("id") = identifier_text(id), py::arg("type") = l,
                                         py::arg("metadata") = metadata);
}

pyrt::Task merge_relationship(Send send, RelationshipStyle style, py::object self, py::object source_key,
                              py::object source_value, py::object relation, py::object target_key,
                              py::object target_value, py::object properties) {
  // These are used again after the await, in the returned edge, so the coroutine holds its own
  // references.
  pyrt::Held<> skey = source_key, svalue = source_value, rel = relation, tkey = target_key, tvalue = target_value;
  check_identifier(skey, Kind::PropertyKey);
  check_identifier(tkey, Kind::PropertyKey);
  check_identifier(rel, Kind::Relationship);
  properties = vorn::datastore::cypher::plain_mapping(properties, "properties");
  const bool set = !properties.is_none() && pyrt::truth(properties);
  // The style chooses between MATCH (a ...) MATCH (b ...) and MATCH (a ...), (b ...). In both
  // forms a missing endpoint leaves no row for MERGE, so nothing is written and no endpoint is
  // created.
  std::string statement = "MATCH (a {" + text(skey) + ": $node_source_value})" +
                          (style.separate_matches ? " MATCH" : ",") + " (b {" + text(tkey) +
                          ": $node_target_value}) MERGE (a)-[r:" + text(rel) + "]->(b) ";
  if (set) statement += "SET r += $properties ";
  // The identifiers are read after SET has run. They are returned under fixed aliases because the
  // property names differ from call to call.
  statement += "RETURN type(r) AS rel_type, properties(r) AS rel_props, a." + text(skey) + " AS src_id, b." +
               text(tkey) + " AS tgt_id";
  pyrt::Held<py::dict> params;
  params["node_source_value"] = svalue;
  params["node_target_value"] = tvalue;
  if (set) params["properties"] = properties;
  pyrt::Held<> rows = co_await send(std::move(self), statement, std::move(params));
  py::object row = first_row(rows);
  // None tells the caller that one of the two endpoints was not found. When several pairs match,
  // the edge returned describes the first row.
  if (row.is_none()) co_return py::none();
  py::object rel_props = row_get(row, "rel_props");
  py::dict metadata;
  // Copied into a new dict, so the edge's metadata is separate from the row.
  if (!rel_props.is_none() && pyrt::truth(rel_props))
    if (PyDict_Merge(metadata.ptr(), rel_props.ptr(), 1) < 0) throw py::error_already_set();
  // Each column falls back on its own to the value sent, as the style demands, so one column can
  // come from the server and another from the arguments.
  co_return vorn::core_lib::edge_class()(
      py::arg("type") = returned_or_sent(row, "rel_type", rel, style),
      py::arg("source_id") = identifier_text(returned_or_sent(row, "src_id", svalue, style)),
      py::arg("target_id") = identifier_text(returned_or_sent(row, "tgt_id", tvalue, style)),
                                         py::arg("metadata") = metadata);
}

pyrt::Task remove_node(Send send, const char* counted, py::object self, py::object label, py::object key,
                       py::object value) {
  check_identifier(label, Kind::Label);
  check_identifier(key, Kind::PropertyKey);
  // DETACH removes the node's relationships along with it; a plain DELETE is refused by Neo4j
  // while relationships remain. counted is written in unchecked, so it must be a fixed text that
  // is valid inside count().
  const std::string statement = "MATCH (n:" + text(label) + " {" + text(key) +
                                ": $identifier_value}) DETACH DELETE n RETURN count(" + counted + ") AS deleted";
  pyrt::Held<py::dict> params;
  params["identifier_value"] = value;
  pyrt::Held<> rows = co_await send(std::move(self), statement, std::move(params));
  // True means that at least one node was deleted. An unknown identifier gives a count of 0 and so
  // False, not an error.
  co_return py::bool_(deleted_of(rows) > 0);
}

pyrt::Task remove_relationship(Send send, const char* counted, bool relation_checked_first, py::object self,
                               py::object source_key, py::object source_value, py::object relation,
                               py::object target_key, py::object target_value) {
  // None and empty text both stand for the property "name". The default is put in before the
  // check, so the name written into the statement is the name checked.
  pyrt::Held<> skey = (source_key.is_none() || !pyrt::truth(source_key)) ? py::str("name") : source_key;
  pyrt::Held<> tkey = (target_key.is_none() || !pyrt::truth(target_key)) ? py::str("name") : target_key;
  check_identifier(skey, Kind::PropertyKey);
  // The position of this check decides which error is raised when both the relationship type and
  // the target key are invalid. The same names are checked either way.
  if (relation_checked_first) check_identifier(relation, Kind::Relationship);
  check_identifier(tkey, Kind::PropertyKey);
  if (!relation_checked_first) check_identifier(relation, Kind::Relationship);
  // Matches the direction from source to target alone, and deletes r while leaving both nodes in
  // place.
  const std::string statement = "MATCH (a {" + text(skey) + ": $node_source_value})-[r:" + text(relation) + "]->(b {" +
                                text(tkey) + ": $node_target_value}) DELETE r RETURN count(" + counted +
                                ") AS deleted";
  pyrt::Held<py::dict> params;
  params["node_source_value"] = source_value;
  params["node_target_value"] = target_value;
  pyrt::Held<> rows = co_await send(std::move(self), statement, std::move(params));
  co_return py::bool_(deleted_of(rows) > 0);
}

pyrt::Task traverse(py::object self, py::object node_properties, py::object extracted_node_properties,
                    py::object extracted_relationship_properties, py::object depth, py::handle build_query,
                    py::handle run_method, FoldHooks fold) {
  // the caller's arguments read once: the copies are checked and then written
  pyrt::Held<vorn::datastore::cypher::TraversalArguments> args = vorn::datastore::cypher::plain_traversal_arguments(
      node_properties, extracted_node_properties, extracted_relationship_properties);
  // Checks the plain copies, which are also what the steps below receive. d replaces depth from
  // here on.
  pyrt::Held<> d = check_traversal_args(args.start, args.node_names, args.relationship_names, depth);
  // Element 0 is the condition text and element 1 its parameters; they are used apart, the text in
  // the query and the parameters when it is run. An override has to return both in this order.
  pyrt::Held<py::tuple> wp = pyrt::call_method(self, pyrt::name<"_build_where_clause_and_params">(), args.start);
  pyrt::Held<py::tuple> sel =
      pyrt::call_method(self, pyrt::name<"_build_properties_selection">(), args.node_names, args.relationship_names);
  // The start selection (element 1) goes before the node selection (element 0), in the parameter
  // order of traverse_cypher_query. Swapping them would put the variable n where just start is
  // defined.
  pyrt::Held<> statement = pyrt::call_method(self, build_query, wp[0], sel[1], sel[0], sel[2], d);
  py::object run_call = pyrt::call_method(self, run_method, statement, wp[1]);
  pyrt::Held<> rows = co_await pyrt::await_(std::move(run_call));
  // No matching start node gives two empty lists without calling the fold.
  if (!pyrt::truth(rows)) co_return py::make_tuple(py::list(), py::list());
  if (fold.native_add) {
    py::handle cls = py::type::of(self);
    // Both hooks are read from the class and compared by identity with the native ones, which
    // shows what a derived class has replaced.
    py::object own_fold = cls.attr(pyrt::name<"_process_and_deduplicate_results">());
    py::object own_add = cls.attr(pyrt::name<"_add_if_unseen">());
    // the native fold of a class that replaced only `_add_if_unseen` adds through it
    if (own_fold.ptr() == fold.native_fold && own_add.ptr() != fold.native_add)
      co_return process_and_deduplicate_with(rows, own_add);
  }
  // Covers the remaining cases: nothing replaced, or the fold itself replaced, in which case the
  // override receives the raw rows and is responsible for removing duplicates.
  co_return pyrt::call_method(self, pyrt::name<"_process_and_deduplicate_results">(), rows);
}

}  // namespace vorn::datastore::neo4j
