// vorn_datastore.data_store.neo4j.agentic_graph: Neo4jAgenticGraphCapability,
// seven read-only searches with which an agent explores a Neo4j graph. Every
// statement runs through the injected `retrieve` (the owning capability's:
// read access, a transaction timeout, a row cap). Labels and relationship
// types written into a statement are checked; values travel as parameters.
// An autocomplete pattern is accepted only in a small grammar parsed
// natively, so text from a language model can only ever match.
#include <string>

#include <pybind11/pybind11.h>

#include "core/cypher/pattern.hpp"
#include "core/cypher/where.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_core/schema/graph.hpp"
#include "vorn_datastore/core/capabilities/agentic_graph_capability.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/neo4j/_support/statements.hpp"
#include "vorn_datastore/data_store/neo4j/agentic_graph.hpp"

namespace py = pybind11;
namespace caps = vorn::datastore::capabilities;
using pyrt::arg;
using vorn::datastore::cypher::check_identifier;
using Kind = vorn::datastore::cypher::IdentifierKind;
using vorn::datastore::neo4j::text;

namespace {

// Each search builds Cypher text and a parameter dict, sends both through `fetch`, and folds the
// rows into Node or Triplet objects with `nodes` or `triplets`. The column names tie the two
// halves together: a statement must return `src`, `r` and `tgt` for a triplet, or one node column
// that its search also names to `nodes`. `_retrieve` is the one attribute this code sets on an
// instance, so `__init__` has to run before a search. Checks on names stand before the text that
// uses them, because that text becomes part of the statement.
pyrt::Exported& core_Node = vorn::core_lib::node_class;
pyrt::Exported& core_Edge = vorn::core_lib::edge_class;

// The map under `r` carries the keys `type` and `props` that row_to_triplet reads; renaming a
// column or key here without changing it there would yield empty values rather than an error.
constexpr const char* kTripletReturn = "RETURN src, {type: type(r), props: properties(r)} AS r, tgt";

// The text-match predicate over `var`: its second line ten blanks deeper.
std::string text_match(const std::string& var) {
  // A property the node lacks gives null here, which does not count as a match, so nodes need not
  // have all four properties. With the parameter "ad", a node named "Ada" matches because both
  // sides are lowercased.
  return "WHERE any(prop IN ['id', 'name', 'title', 'description']\n"
         "          WHERE toLower(toString(" + var + "[prop])) CONTAINS toLower($query))";
}

// A non-empty label as ":Label" (checked), else "".
std::string label_clause(py::handle node_label) {
  // None and "" both mean no label filter, so the caller's pattern becomes "(n)" instead of
  // "(n:Person)".
  if (node_label.is_none() || !pyrt::truth(node_label)) return {};
  // Has to precede the concatenation: the label is written into the statement and not passed as a
  // parameter.
  check_identifier(node_label, Kind::Label);
  return ":" + text(node_label);
}

bool equal(py::handle a, py::handle b) {
  // The result is -1 when the comparison itself raised, with the Python error already set, so it
  // must be tested before being read as a boolean. Identical objects count as equal without
  // calling their `__eq__`.
  const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

// present(value) and not None/"" : the fallback rule of a node's identifier
bool given(py::handle value) {
  // A null handle is what `pop` returns for a missing key, so absent and None are treated alike
  // here. Non-strings count as given whatever their truth value, which keeps 0 and False.
  if (!value || value.is_none()) return false;
  if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) != 0;
  return true;
}

// dict.pop(key, None) without the default's allocation; a null handle when missing.
py::object pop(py::dict& d, const char* key) {
  py::str k(key);
  PyObject* value = PyDict_GetItemWithError(d.ptr(), k.ptr());
  // A null result means either a missing key or a failed lookup; only the Python error indicator
  // tells them apart.
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  // The lookup returns a borrowed reference. Taking an own one first keeps the value alive when
  // the deletion drops the dict's reference.
  py::object held = py::reinterpret_borrow<py::object>(value);
  if (PyDict_DelItem(d.ptr(), k.ptr()) < 0) throw py::error_already_set();
  return held;
}

// A new dict of a mapping's (or a node object's) properties; {} for None.
py::dict properties_of(py::handle raw) {
  if (raw.is_none()) return py::dict();
  // Calling `dict(raw)` makes a new dict even when `raw` is already one, so row_to_node can pop
  // keys from the result without changing the caller's row.
  py::object made = py::reinterpret_steal<py::object>(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), raw.ptr()));
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(made.release());
}

// --- row conversion -------------------------------------------------------------------------

py::object row_to_node(py::object raw) {
  // The keys popped below leave the metadata. For example {id: "", name: "Ada", label: "Person",
  // age: 3} gives id "Ada", type "Person" and metadata {age: 3}. When the id is given, `name` is
  // not popped and stays in the metadata.
  py::dict props = properties_of(raw);
  py::object id = pop(props, "id");
  if (!given(id)) {
    // only an absent, None or empty identifier falls back to the name: 0 is an identifier
    id = pop(props, "name");
    if (!given(id)) id = py::str("");
  }
  // The label is popped even when a type is present, so it does not reach the metadata in either
  // case; a present type then wins over it.
  py::object label = pop(props, "label");
  if (!label) label = py::str("");
  py::object type = pop(props, "type");
  if (!type) type = label;
  return core_Node()(py::arg("id") = py::str(id), py::arg("type") = py::str(type), py::arg("metadata") = props);
}

// A missing column, None and any other false value all become a new empty dict, so row_to_triplet
// can go on reading keys without testing each step.
py::object value_or_empty(py::handle row, const char* key) {
  py::object got = vorn::datastore::neo4j::row_get(row, key);
  if (got.is_none() || !pyrt::truth(got)) return py::dict();
  return got;
}

// A dict passes through uncopied, which is fine because the triplet path only reads it; anything
// else, such as a node object, is copied into a dict so that `get` and the membership test work on
// its properties.
py::object as_mapping(py::object value) { return PyDict_Check(value.ptr()) ? value : py::object(properties_of(value)); }

// The name is used only when the key `id` is absent. A present id is returned as it is, even when
// empty, which differs from the fallback in row_to_node: {id: "", name: "Ada"} gives "" here and
// "Ada" there.
py::object identifier_of(py::handle props) {
  py::object id = pyrt::call_method(props, pyrt::name<"get">(), py::str("id"), py::none());
  const int has = PySequence_Contains(props.ptr(), py::str("id").ptr());
  if (has < 0) throw py::error_already_set();
  if (has) return id;
  return pyrt::call_method(props, pyrt::name<"get">(), py::str("name"), py::str(""));
}

// Nothing is popped, so `id`, `name` and `type` remain in the metadata of a triplet's nodes,
// unlike those of row_to_node. The label is not consulted: without a `type` property the type is
// "".
py::object node_of(py::object props, py::object id) {
  py::object type = pyrt::call_method(props, pyrt::name<"get">(), py::str("type"), py::str(""));
  return core_Node()(py::arg("id") = py::str(id), py::arg("type") = py::str(type), py::arg("metadata") = props);
}

// Builds the edge and both nodes from one row. The two identifiers are worked out once and used
// for the nodes as well as for the edge's `source_id` and `target_id`, so the edge's ends equal
// the ids of the nodes beside it.
py::object row_to_triplet(py::object row) {
  py::object src = as_mapping(value_or_empty(row, "src"));
  py::object tgt = as_mapping(value_or_empty(row, "tgt"));
  py::object rel = value_or_empty(row, "r");
  py::object rel_type = pyrt::call_method(rel, pyrt::name<"get">(), py::str("type"), py::str(""));
  py::object rel_props = pyrt::call_method(rel, pyrt::name<"get">(), py::str("props"), py::none());
  // Missing or empty relationship properties become a new dict, so the edge gets a mapping as its
  // metadata rather than None.
  if (rel_props.is_none() || !pyrt::truth(rel_props)) rel_props = py::dict();
  py::object src_id = identifier_of(src), tgt_id = identifier_of(tgt);
  py::object edge = core_Edge()(py::arg("type") = py::str(rel_type), py::arg("source_id") = py::str(src_id),
                                py::arg("target_id") = py::str(tgt_id), py::arg("metadata") = rel_props);
  return caps::triplet_class()(py::arg("source") = node_of(src, src_id), py::arg("relationship") = edge,
                               py::arg("target") = node_of(tgt, tgt_id));
}

// --- running -------------------------------------------------------------------------------

// The rows of one statement through the injected `retrieve`.
pyrt::Task fetch(py::object self, std::string statement, py::dict params) {
  // The awaitable is declared outside the block so that the reference to `retrieve` is released
  // before the coroutine suspends, while the call's result lives on to be awaited.
  py::object call;
  {
    py::object retrieve = self.attr("_retrieve");
    call = retrieve(py::str(statement), std::move(params));
  }
  co_return co_await pyrt::await_(std::move(call));
}

// One triplet for each row, in row order, with no removal of duplicates.
py::list triplets(py::handle rows) {
  py::list out;
  pyrt::for_each_element(rows, [&](py::object row) { out.append(row_to_triplet(row)); });
  return out;
}

// Rows whose `column` is missing or None are skipped, so the list can be shorter than the rows.
// `column` must be the name the statement returns, such as "n" or "tgt".
py::list nodes(py::handle rows, const char* column) {
  py::list out;
  pyrt::for_each_element(rows, [&](py::object row) {
    py::object value = vorn::datastore::neo4j::row_get(row, column);
    if (!value.is_none()) out.append(row_to_node(value));
  });
  return out;
}

// The keys must match `$query` and `$limit` in the statements. Each call makes a new dict, so a
// search may add its own parameters before handing it to `fetch`.
py::dict query_and_limit(py::object query, py::object limit) {
  py::dict params;
  params["query"] = query;
  params["limit"] = limit;
  return params;
}

// --- the searches -----------------------------------------------------------------------------

void init(py::object self, py::object retrieve) { self.attr("_retrieve") = retrieve; }

pyrt::Task get_neighborhood(py::object self, py::object node_id, py::object relationship_type,
                            py::object target_node_id, py::object limit) {
  // Without this check the condition text would stay empty and the statement would have a WHERE
  // with nothing after it.
  if (node_id.is_none() && relationship_type.is_none() && target_node_id.is_none())
    throw py::value_error("At least one of node_id, relationship_type, or target_node_id must be provided.");
  pyrt::Held<py::dict> params;
  params["limit"] = limit;
  std::string where;
  // Adds the condition and its parameter together, so a None constraint leaves neither behind. An
  // empty string still counts as a constraint here. With `node_id` and `relationship_type` given,
  // the text becomes "(src.id = $node_id OR src.name = $node_id) AND type(r) =
  // $relationship_type".
  auto add = [&](const char* condition, const char* name, py::handle value) {
    if (value.is_none()) return;
    if (!where.empty()) where += " AND ";
    where += condition;
    params[name] = value;
  };
  // The parentheses are needed because AND binds tighter than OR; without them a name match could
  // bypass the constraints joined after it.
  add("(src.id = $node_id OR src.name = $node_id)", "node_id", node_id);
  // The type is compared as a value and not written into the pattern, so it needs no identifier
  // check, and a type such as HAS-PART can be asked for.
  add("type(r) = $relationship_type", "relationship_type", relationship_type);
  add("(tgt.id = $target_node_id OR tgt.name = $target_node_id)", "target_node_id", target_node_id);
  // The pattern has no arrow, so `src` and `tgt` are the ends as matched, which can be the reverse
  // of the stored direction.
  const std::string statement =
      "MATCH (src)-[r]-(tgt)\nWHERE " + where + "\n" + kTripletReturn + "\nLIMIT $limit";
  pyrt::Held<> rows = co_await fetch(self, statement, std::move(params));
  co_return triplets(rows);
}

pyrt::Task search_node(py::object self, py::object query, py::object node_label, py::object limit) {
  // label_clause runs while the text is being built, so an invalid label raises before anything is
  // sent.
  const std::string statement = "MATCH (n" + label_clause(node_label) + ")\n" + text_match("n") + "\nRETURN n\nLIMIT $limit";
  pyrt::Held<> rows = co_await fetch(self, statement, query_and_limit(query, limit));
  co_return nodes(rows, "n");
}

pyrt::Task search_relationship(py::object self, py::object query, py::object node_label, py::object limit) {
  // First of two stages: find the distinct type names, then fetch one example for each. `limit`
  // bounds the names found here, and names skipped below have already used up part of it, so a
  // limit of 10 with two unusable names gives at most 8 triplets.
  pyrt::Held<> type_rows = co_await fetch(
      self,
      "MATCH ()-[r]-()\nWHERE toLower(type(r)) CONTAINS toLower($query)\nRETURN DISTINCT type(r) AS rel_type\n"
      "LIMIT $limit",
      query_and_limit(query, limit));
  pyrt::Held<py::list> out;
  pyrt::Held<py::list> types;
  pyrt::for_each_element(type_rows, [&](py::object row) {
    py::object rel_type = vorn::datastore::neo4j::row_get(row, "rel_type");
    if (rel_type.is_none() || !pyrt::truth(rel_type)) return;
    // a type stored in the graph that no statement could name (HAS-PART) is
    // skipped: existing data must not break every search
    if (!PyUnicode_Check(rel_type.ptr()) || !pyrt::is_utf8(rel_type) ||
        !vorn::core::cypher::is_graph_identifier(pyrt::utf8(rel_type)))
      return;
    types.append(rel_type);
  });
  // `types` is complete before this loop and is not changed in it, so the count and the borrowed
  // items stay valid across the awaits.
  const Py_ssize_t count = PyList_GET_SIZE(types.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::string statement;
    {
      // A borrowed handle, confined to this block so that only the finished statement text is
      // carried into the await.
      py::handle rel_type = PyList_GET_ITEM(types.ptr(), i);
      statement = "MATCH (src" + label_clause(node_label) + ")-[r:" + text(rel_type) + "]->(tgt)\n" + kTripletReturn +
                  "\nLIMIT 1";
    }
    // The parameters are empty because the label and the type are both in the text and the limit
    // is the literal 1.
    pyrt::Held<> rows = co_await fetch(self, statement, py::dict());
    // No row means that no relationship of this type leaves a source with the requested label; the
    // type then adds nothing to the result.
    if (pyrt::truth(rows)) out.append(row_to_triplet(rows[py::int_(0)]));
  }
  co_return out;
}

pyrt::Task search_rel_of_node(py::object self, py::object query, py::object node_id, py::object direction,
                              py::object limit) {
  py::handle direction_enum = caps::relationship_direction_enum();
  // The arrow stays the same for both one-way searches; the direction comes from which end the
  // condition ties to `node_id`, `src` for OUTGOING and `tgt` for INCOMING.
  std::string pattern = "(src)-[r]->(tgt)", condition;
  if (equal(direction, direction_enum.attr("OUTGOING")))
    condition = "(src.id = $node_id OR src.name = $node_id)";
  else if (equal(direction, direction_enum.attr("INCOMING")))
    condition = "(tgt.id = $node_id OR tgt.name = $node_id)";
  else {
    // BOTH and any other value arrive here. The arrow is dropped and either end may be the node,
    // so the node can appear as source or target of a triplet.
    pattern = "(src)-[r]-(tgt)";
    condition = "(src.id = $node_id OR src.name = $node_id OR tgt.id = $node_id OR tgt.name = $node_id)";
  }
  // The condition is a chain of ORs, so the parentheses around it keep the type filter applied to
  // every alternative and not just to the last.
  const std::string statement = "MATCH " + pattern + "\nWHERE (" + condition +
                                ") AND toLower(type(r)) CONTAINS toLower($query)\n" + kTripletReturn + "\nLIMIT $limit";
  pyrt::Held<py::dict> params;
  params["node_id"] = node_id;
  params["query"] = query;
  params["limit"] = limit;
  pyrt::Held<> rows = co_await fetch(self, statement, std::move(params));
  co_return triplets(rows);
}

pyrt::Task search_target_of_rel(py::object self, py::object query, py::object relationship_type,
                                py::object source_node_id, py::object limit) {
  // The type is written into the pattern below, so it is checked first; there is no empty or None
  // case that leaves it out, as search_constrained has.
  check_identifier(relationship_type, Kind::Relationship);
  pyrt::Held<py::dict> params = query_and_limit(query, limit);
  std::string source_clause;
  if (!source_node_id.is_none()) {
    // Starts with AND because it continues the WHERE that text_match opens. Left empty, it only
    // adds a blank line to the statement. The source is matched by id alone, not by name.
    source_clause = "AND src.id = $source_node_id";
    params["source_node_id"] = source_node_id;
  }
  const std::string statement = "MATCH (src)-[r:" + text(relationship_type) + "]->(tgt)\n" + text_match("tgt") + "\n" +
                                source_clause + "\nRETURN tgt\nLIMIT $limit";
  pyrt::Held<> rows = co_await fetch(self, statement, std::move(params));
  co_return nodes(rows, "tgt");
}

// The pattern only in the accepted grammar, the variable only as one of its node variables.
void check_pattern(py::handle query_pattern, py::handle search_var) {
  const std::string_view pattern = pyrt::utf8(query_pattern, "query_pattern");
  // The pattern goes into the statement as text, so the whole string has to parse; on failure the
  // parser's expectation and offset go into the error message.
  const vorn::core::cypher::PatternParse parsed = vorn::core::cypher::parse_pattern(pattern);
  if (!parsed.ok)
    throw py::value_error("Invalid query pattern: " + pyrt::shown_repr(query_pattern) + " (expected " + parsed.error +
                          " at offset " + std::to_string(parsed.error_offset) +
                          "; only node and relationship patterns with names are accepted)");
  // The variable is also written into the statement, so it must equal a name the parser found on a
  // node. For "(a:Person)-[r:KNOWS]->(b)", "a" and "b" pass, while "r" is refused because it names
  // a relationship.
  const std::string_view var = pyrt::utf8(search_var, "search_var");
  for (const std::string& bound : parsed.node_variables)
    if (bound == var) return;
  // Also reached when the pattern names no node at all, as in "(:Person)", since the loop then has
  // nothing to compare.
  throw py::value_error("Invalid search variable: " + pyrt::shown_repr(search_var) +
                        " is not a node variable of the query pattern " + pyrt::shown_repr(query_pattern));
}

pyrt::Task search_autocomplete(py::object self, py::object query, py::object query_pattern, py::object search_var,
                               py::object limit) {
  // Must come before any text is built, as both arguments are copied into the statement unchanged
  // from here on.
  check_pattern(query_pattern, search_var);
  const std::string var = text(search_var);
  // The chosen variable is returned under the fixed alias `n`, so `nodes` can read the same column
  // whatever the caller called it: "b" gives "RETURN b AS n".
  const std::string statement =
      "MATCH " + text(query_pattern) + "\n" + text_match(var) + "\nRETURN " + var + " AS n\nLIMIT $limit";
  pyrt::Held<> rows = co_await fetch(self, statement, query_and_limit(query, limit));
  co_return nodes(rows, "n");
}

pyrt::Task search_constrained(py::object self, py::object query, py::object position, py::object source_node_id,
                              py::object relationship_type, py::object target_node_id, py::object limit) {
  // None and "" both leave the relationship type open; any other value is checked and then written
  // into the pattern.
  std::string rel_clause = "[r]";
  if (!relationship_type.is_none() && pyrt::truth(relationship_type)) {
    check_identifier(relationship_type, Kind::Relationship);
    rel_clause = "[r:" + text(relationship_type) + "]";
  }
  pyrt::Held<py::dict> params = query_and_limit(query, limit);
  std::string where;
  // Puts " AND " before every condition but the first, so the optional constraints can be left out
  // in any combination.
  auto condition = [&](const std::string& c) { where += (where.empty() ? "" : " AND ") + c; };
  if (!source_node_id.is_none()) {
    condition("src.id = $source_node_id");
    params["source_node_id"] = source_node_id;
  }
  if (!target_node_id.is_none()) {
    condition("tgt.id = $target_node_id");
    params["target_node_id"] = target_node_id;
  }
  py::handle position_enum = caps::search_position_enum();
  // Decides three things together: the end whose properties are searched, the column returned, and
  // the conversion of the rows at the end. It stays null for any position other than SOURCE and
  // TARGET, which selects triplets.
  const char* node_at = nullptr;
  if (equal(position, position_enum.attr("SOURCE")))
    node_at = "src";
  else if (equal(position, position_enum.attr("TARGET")))
    node_at = "tgt";
  std::string tail;
  if (node_at) {
    // The same test as text_match but without its WHERE, because it is joined to the constraints
    // before it. With a source id and position TARGET the condition reads "src.id =
    // $source_node_id AND any(...)", testing the properties of `tgt`.
    condition(std::string("any(prop IN ['id', 'name', 'title', 'description'] WHERE toLower(toString(") + node_at +
              "[prop])) CONTAINS toLower($query))");
    tail = std::string(" RETURN ") + node_at + " AS n LIMIT $limit";
  } else {
    condition("toLower(type(r)) CONTAINS toLower($query)");
    tail = std::string(" ") + kTripletReturn + " LIMIT $limit";
  }
  // `where` cannot be empty here, since both branches above add a condition on `$query` even when
  // no constraint is given.
  const std::string statement = "MATCH (src)-" + rel_clause + "->(tgt) WHERE " + where + tail;
  pyrt::Held<> rows = co_await fetch(self, statement, std::move(params));
  // Must follow the same choice as the RETURN clause: the node form has only the column `n`, the
  // other has `src`, `r` and `tgt`.
  if (node_at) co_return nodes(rows, "n");
  co_return triplets(rows);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.neo4j.agentic_graph", "Agentic exploration of a Neo4j graph.") {
  const py::object none = py::none();
  const py::object ten = py::int_(10);
  // The default direction; search_rel_of_node does not test for it by name but handles it in its
  // final branch, together with any other value.
  const py::object both = caps::relationship_direction_enum().attr("BOTH");
  pyrt::ClassBuilder cls(m, "Neo4jAgenticGraphCapability",
                         "Seven read-only searches over a Neo4j graph for AI agents, each one statement\n"
                         "run through the injected ``retrieve`` (the owning graph capability's: read\n"
                         "access, a 60 s transaction, at most 100 rows). Labels and relationship types\n"
                         "written into a statement must match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError\n"
                         "\"Invalid <kind>: <name>\", nothing sent); values travel as parameters.");
  // The arguments of each entry stand in the order of the C++ function's parameters after `self`,
  // so reordering one side means reordering the other. The two static methods take no `self`.
  cls.base(caps::agentic_graph_capability_base())
      .annotate("_retrieve", "Callable[[str, dict[str, Any]], Awaitable[list[dict[str, Any]]]]")
      .method("__init__", &init, arg("retrieve", "Callable[[str, dict[str, Any]], Awaitable[list[dict[str, Any]]]]"),
              pyrt::result_type{"None"}, "Keep ``retrieve``, which runs one read-only statement; nothing else.")
      .method("get_neighborhood", &get_neighborhood, arg("node_id", "str | None") = none,
              arg("relationship_type", "str | None") = none, arg("target_node_id", "str | None") = none,
              arg("limit", "int") = ten, pyrt::result_type{"list[Triplet]"},
              "Patterns around the given constraints, either orientation; the source is the end\n"
              "that matched ``node_id`` (by id or name). ValueError when none is given.")
      .method("search_node", &search_node, arg("query", "str"), arg("node_label", "str | None") = none,
              arg("limit", "int") = ten, pyrt::result_type{"list[Node]"},
              "Nodes whose id, name, title or description contains ``query`` (any case), of\n"
              "``node_label`` when it is non-empty.")
      .method("search_relationship", &search_relationship, arg("query", "str"),
              arg("node_label", "str | None") = none, arg("limit", "int") = ten, pyrt::result_type{"list[Triplet]"},
              "One example triplet per relationship type whose name contains ``query`` (any\n"
              "case), from a source of ``node_label`` when it is non-empty. Types stored in the\n"
              "graph that no statement can name (such as HAS-PART) are skipped.")
      .method("search_rel_of_node", &search_rel_of_node, arg("query", "str"), arg("node_id", "str"),
              arg("direction", "RelationshipDirection") = both, arg("limit", "int") = ten,
              pyrt::result_type{"list[Triplet]"},
              "Relationships whose type contains ``query`` at the node ``node_id`` (by id or\n"
              "name): leaving it, arriving at it, or (any other direction) either way.")
      .method("search_target_of_rel", &search_target_of_rel, arg("query", "str"), arg("relationship_type", "str"),
              arg("source_node_id", "str | None") = none, arg("limit", "int") = ten, pyrt::result_type{"list[Node]"},
              "Targets matching ``query`` over ``relationship_type``, from the node whose id is\n"
              "``source_node_id`` when it is given; once per relationship.")
      .method("search_autocomplete", &search_autocomplete, arg("query", "str"), arg("query_pattern", "str"),
              arg("search_var", "str"), arg("limit", "int") = ten, pyrt::result_type{"list[Node]"},
              "Nodes bound to ``search_var`` in ``query_pattern`` that match ``query``. The pattern\n"
              "is accepted only as chained node patterns ``(v)``, ``(v:Label)``, ``(:Label)`` and\n"
              "relationship patterns ``-[r:TYPE]->``, ``<-[:TYPE]-``, ``-[]-``, and ``search_var``\n"
              "only as one of its node variables; anything else is a ValueError naming the\n"
              "pattern, and nothing is sent.")
      .method("search_constrained", &search_constrained, arg("query", "str"), arg("position", "SearchPosition"),
              arg("source_node_id", "str | None") = none, arg("relationship_type", "str | None") = none,
              arg("target_node_id", "str | None") = none, arg("limit", "int") = ten,
              pyrt::result_type{"list[Node] | list[Triplet]"},
              "Items at ``position`` of (src)-[r]->(tgt) under the given constraints (ids) that\n"
              "match ``query``: nodes for SOURCE and TARGET, triplets otherwise.")
      .staticmethod("_row_to_node", &row_to_node, arg("raw", "Mapping[str, Any] | None"), pyrt::result_type{"Node"},
                    "A Node of a node value: its id (else its name, when the id is absent, None or\n"
                    "empty), its type (else its label), the other properties as metadata.")
      .staticmethod("_row_to_triplet", &row_to_triplet, arg("row", "Mapping[str, Any]"), pyrt::result_type{"Triplet"},
                    "A Triplet of a row with the columns \"src\", \"r\" ({type, props}) and \"tgt\".");
  cls.finish(vorn::datastore::neo4j::agentic_graph_capability_class);
}
