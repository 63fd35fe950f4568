// vorn_datastore.data_store.neo4j.query_translator: Neo4jQueryTranslator and
// Neo4jQueryComponents, the Cypher filter translator bound for Neo4j (the
// walk is native: core/cypher/where.hpp).
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/_support/cypher/translator.hpp"
#include "vorn_datastore/data_store/neo4j/query_translator.hpp"

PYRT_MODULE("vorn_datastore.data_store.neo4j.query_translator",
            "Translation of the filter model into parameterised Cypher WHERE expressions.") {
  vorn::datastore::cypher::add_translator(m, {"Neo4jQueryTranslator", "Neo4jQueryComponents", "Neo4j"});
  vorn::datastore::neo4j::query_translator_class.set(m.attr("Neo4jQueryTranslator"));
  pyrt::set_exports(m, {"Neo4jQueryComponents", "Neo4jQueryTranslator"});
}
