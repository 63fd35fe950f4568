// The Cypher filter translator of the graph back ends, bound once: each back
// end's query_translator module adds its own classes and constants with
// `add_translator`, and its stores translate through `translate_filter`.
// `check_identifier` is the one check of the names a graph operation writes
// into a statement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/filters/filter_tree.hpp"
#include "pyrt/classes.hpp"

namespace vorn::datastore::cypher {

struct TranslatorNames {
  const char* translator;  // "Neo4jQueryTranslator"
  const char* components;  // "Neo4jQueryComponents"
  const char* engine;      // "Neo4j", in the FUZZY refusal
};

// LABEL_KEY, PROPERTY_PREFIX, _IDENTIFIER_RE, the components record and the
// translator class, in module `m`.
void add_translator(pybind11::module_ m, const TranslatorNames& names);

// The components record (`where_clause`, `params`, `has_filters`, equality,
// repr) as class `name` of module `m`, kept in `slot`.
void add_components(pybind11::module_ m, const char* name, const char* doc, pyrt::ClassRef& slot);

// A filter group's structure in native form, with the clause values (as the
// records hold them) appended to `values` depth first.
core::FilterTree structure_of(pybind11::handle query_filter, std::vector<pybind11::object>& values);
core::FilterOperator operator_of(pybind11::handle op);
core::FilterCondition condition_of(pybind11::handle condition);
// Calls f(element) for each element of any iterable (read once into a list or tuple).
void each_of(pybind11::handle iterable, const char* what, const std::function<void(pybind11::object)>& f);

enum class IdentifierKind { Label, Relationship, PropertyKey, Tag, EdgeType };
// ValueError "Invalid <kind>: <repr(name)>" unless `name` is a text matching
// ^[A-Za-z_][A-Za-z0-9_]*$ from its first character to its last.
void check_identifier(pybind11::handle name, IdentifierKind kind);

// A caller's value read once, so that what a statement writes is what was
// checked: a hostile mapping or list answers a second read differently.
// `plain_mapping`: a new dict of the pairs of one items() (None stays None);
// text keys become exact str (a subclass's characters, no method of it runs),
// other keys and the values stay as given for the checks to judge.
// TypeError "<what> must be a mapping, ..." for anything without items().
pybind11::object plain_mapping(pybind11::handle mapping, const char* what);
// `plain_names`: a new list of one pass over the names (exact str copies of
// texts, anything else as given); None stays None.
pybind11::object plain_names(pybind11::handle names, const char* what);

// The three arguments of a graph traversal, each read once: the start
// mapping through plain_mapping (None or an empty mapping stays as given),
// the node and relationship property names through plain_names. A coroutine
// keeps it across awaits as pyrt::Held<TraversalArguments>.
struct TraversalArguments {
  pybind11::object start;
  pybind11::object node_names;
  pybind11::object relationship_names;
  int visit_refs(visitproc visit, void* arg) const {
    Py_VISIT(start.ptr());
    Py_VISIT(node_names.ptr());
    Py_VISIT(relationship_names.ptr());
    return 0;
  }
};
TraversalArguments plain_traversal_arguments(pybind11::handle node_properties, pybind11::handle node_names,
                                             pybind11::handle relationship_names);

// --- what the graph data stores share --------------------------------------------

// The statement counting the nodes plus relationships of the whole graph, or
// of the subgraph the nodes matching `filters` induce (a FilterClause, a
// QueryFilter or None), translated by the store class's
// `query_translator_class` for the variable "n": (statement, parameters).
// ValueError when the filter yields no WHERE expression.
pybind11::tuple count_statement(pybind11::handle store, pybind11::object filters);

// `translate_query_filter(query_filter, alias="n")` of a store class.
pybind11::object translate_store_filter(pybind11::object cls, pybind11::object query_filter, pybind11::kwargs kwargs);

// kwargs[name]; KeyError naming it when missing.
pybind11::object required_option(pybind11::dict kwargs, const char* name);

// Raises NotImplementedError with `message`.
[[noreturn]] void raise_not_implemented(const std::string& message);

// A text's UTF-8, or nullopt for a non-text or a text with lone surrogates.
std::optional<std::string_view> utf8_of(pybind11::handle text);

}  // namespace vorn::datastore::cypher
