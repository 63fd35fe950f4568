// The Cypher filter translator of the graph back ends, bound once: each back
// end's query_translator module adds its own classes and constants with
// `add_translator`, and its stores translate through `translate_filter`.
// `check_identifier` is the one check of the names a graph operation writes
// into a statement.
#pragma once

#include <functional>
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

}  // namespace vorn::datastore::cypher
