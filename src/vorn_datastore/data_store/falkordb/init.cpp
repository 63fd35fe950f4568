// vorn_datastore.data_store.falkordb: the FalkorDB graph back end. Importing it
// loads neither the FalkorDB nor the Redis client; a store's construction does.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store.falkordb", "FalkorDB graph data store.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.falkordb.data_store", "FalkorDBDataStore"},
                           {"vorn_datastore.data_store.falkordb.graph", "FalkorDBGraphCapability"},
                           {"vorn_datastore.data_store.falkordb.query_translator", "FalkorDBQueryComponents"},
                           {"vorn_datastore.data_store.falkordb.query_translator", "FalkorDBQueryTranslator"},
                       });
}
