// The Cypher filter translator of the graph back ends, bound once: each back
// end's query_translator module adds its own classes and constants with
// `add_translator`, and its stores translate through `translate_filter`.
// `check_identifier` is the one check of the names a graph operation writes
// into a statement.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::cypher {

struct TranslatorNames {
  const char* translator;  // "Neo4jQueryTranslator"
  const char* components;  // "Neo4jQueryComponents"
  const char* engine;      // "Neo4j", in the FUZZY refusal
};

// LABEL_KEY, PROPERTY_PREFIX, _IDENTIFIER_RE, the components record and the
// translator class, in module `m`.
void add_translator(pybind11::module_ m, const TranslatorNames& names);

enum class IdentifierKind { Label, Relationship, PropertyKey };
// ValueError "Invalid <kind>: <repr(name)>" unless `name` is a text matching
// ^[A-Za-z_][A-Za-z0-9_]*$ from its first character to its last.
void check_identifier(pybind11::handle name, IdentifierKind kind);

}  // namespace vorn::datastore::cypher
