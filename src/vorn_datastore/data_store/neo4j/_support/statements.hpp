// What the Neo4j graph capability and the Neo4j graph data store share: the
// reading of rows, the refusal of a None identifier, the write statements with
// the shaping of their rows, and the traversal statement with the folding of
// its rows. Each family sends a statement through its own `send`.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::neo4j {

// A name as UTF-8 text (already checked as an identifier).
std::string text(pybind11::handle name);

// The first row, or None when there is none.
pybind11::object first_row(pybind11::handle rows);
// row.get(key)
pybind11::object row_get(pybind11::handle row, const char* key);

// The first row's "deleted" as a number: 0 without a row, a key or a value.
long deleted_of(pybind11::handle rows);

// `async with manager:` around awaiting `body_awaitable`; __aexit__ sees the
// body's error, which then goes on.
pyrt::Task async_with(pybind11::object manager, pybind11::object body_awaitable);

// ValueError when `properties` sets the identifier property `key` to None:
// the node would lose the property the statement finds it by.
void refuse_null_identifier(pybind11::handle properties, pybind11::handle key);

// The traversal's argument checks, in order: empty `node_properties`, `depth`
// below 1, then every name written into the statement. Returns the depth as
// an integer (only a true integer goes into the text).
pybind11::object check_traversal_args(pybind11::handle node_properties, pybind11::handle extracted_node_properties,
                                      pybind11::handle extracted_relationship_properties, pybind11::handle depth);

// ("start.<key> = $start_prop_<i>" joined by " AND ", the parameters)
pybind11::tuple where_clause_and_params(pybind11::object node_properties);
// (node, start node, relationship) property selections
pybind11::tuple properties_selection(pybind11::object extracted_node_properties,
                                     pybind11::object extracted_relationship_properties);
// The traversal statement: one aggregated row per start node.
pybind11::str traverse_cypher_query(pybind11::object where_clause, pybind11::object start_props_selection,
                                    pybind11::object node_props_selection, pybind11::object rel_props_selection,
                                    pybind11::object depth);
// Appends `item` to `collection` unless its "id" is in `seen`.
pybind11::object add_if_unseen(pybind11::object item, pybind11::object seen, pybind11::object collection);
// (nodes, relationships) of the rows, each id once, first occurrence first.
pybind11::tuple process_and_deduplicate(pybind11::object results);
// The same, each item offered to `add(item, seen, collection)`.
pybind11::tuple process_and_deduplicate_with(pybind11::handle results, pybind11::handle add);

// The registered `_process_and_deduplicate_results` and `_add_if_unseen` of a
// class that has both (null for none): a subclass that replaces only the
// second still has the rows folded through it.
struct FoldHooks {
  PyObject* native_fold = nullptr;
  PyObject* native_add = nullptr;
};

// --- the writes and the traversal, over a family's own statement path ---

// A family's registered `query` body: (self, statement, parameters) -> rows.
using Query = pyrt::Task (*)(pybind11::object self, pybind11::object query, pybind11::object parameters);

// The instance's own `query`: `direct` at once unless the instance's class
// replaced `native` (the `query` as registered).
pyrt::Task send_through(Query direct, PyObject* native, pybind11::object self, std::string statement,
                        pybind11::dict params);

// Sends one statement with its parameters; the rows.
using Send = pyrt::Task (*)(pybind11::object self, std::string statement, pybind11::dict params);

// How the two families' relationship statements differ.
struct RelationshipStyle {
  // "MATCH (a ...) MATCH (b ...)" rather than "MATCH (a ...), (b ...)"
  bool separate_matches;
  // a returned column replaces the sent value unless it is None (else: unless the row lacks it)
  bool none_keeps_sent;
};

// MERGE the node by label and identifier (both checked), adding `properties`;
// a Node of `label` from the stored properties, None without a row.
pyrt::Task merge_node(Send send, pybind11::object self, pybind11::object label, pybind11::object key,
                      pybind11::object value, pybind11::object properties);

// MERGE a relationship from the source to the target nodes (names checked); an
// Edge from the first row, None without one.
pyrt::Task merge_relationship(Send send, RelationshipStyle style, pybind11::object self, pybind11::object source_key,
                              pybind11::object source_value, pybind11::object relation, pybind11::object target_key,
                              pybind11::object target_value, pybind11::object properties);

// DETACH DELETE the matching nodes, counting `counted` ("n" or "*"); whether one was deleted.
pyrt::Task remove_node(Send send, const char* counted, pybind11::object self, pybind11::object label,
                       pybind11::object key, pybind11::object value);

// DELETE the `relation` relationships between the nodes (an empty key means
// "name"), counting `counted`; whether one was deleted. The relation's name is
// checked before the target key's when `relation_checked_first`.
pyrt::Task remove_relationship(Send send, const char* counted, bool relation_checked_first, pybind11::object self,
                               pybind11::object source_key, pybind11::object source_value,
                               pybind11::object relation, pybind11::object target_key,
                               pybind11::object target_value);

// The traversal through the instance's own builders: `build_query` names its
// statement builder and `run_method` the method that runs the statement. The
// caller's mapping and name lists are read once into plain copies, which are
// both checked and handed to the builders.
pyrt::Task traverse(pybind11::object self, pybind11::object node_properties,
                    pybind11::object extracted_node_properties, pybind11::object extracted_relationship_properties,
                    pybind11::object depth, pybind11::handle build_query, pybind11::handle run_method,
                    FoldHooks fold = {});

}  // namespace vorn::datastore::neo4j
