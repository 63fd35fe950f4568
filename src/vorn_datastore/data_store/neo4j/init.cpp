// vorn_datastore.data_store.neo4j: the Neo4j graph back end.
#include "pyrt/module.hpp"

// Gathers five public names from four submodules of the back end into the package, so importers
// need not know which submodule defines a class; a name added to a submodule becomes reachable
// here only once it is listed.
PYRT_MODULE("vorn_datastore.data_store.neo4j", "Neo4j graph data store.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.neo4j.agentic_graph", "Neo4jAgenticGraphCapability"},
                           {"vorn_datastore.data_store.neo4j.data_store", "Neo4jDataStore"},
                           {"vorn_datastore.data_store.neo4j.graph", "Neo4jGraphCapability"},
                           {"vorn_datastore.data_store.neo4j.query_translator", "Neo4jQueryComponents"},
                           {"vorn_datastore.data_store.neo4j.query_translator", "Neo4jQueryTranslator"},
                       });
}
