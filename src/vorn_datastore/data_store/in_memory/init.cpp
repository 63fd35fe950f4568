// vorn_datastore.data_store.in_memory: the in-memory back end.
#include "pyrt/module.hpp"

// Gathers the back end's public names into one package module. Each row of the table pairs a
// source module with a name taken from it, so exporting another name means adding a row, and
// renaming one in its own module means changing its row here too.
PYRT_MODULE("vorn_datastore.data_store.in_memory", "The in-memory back end: chunks kept in this process.") {
  constexpr const char* store = "vorn_datastore.data_store.in_memory.data_store";
  constexpr const char* fulltext = "vorn_datastore.data_store.in_memory.fulltext";
  constexpr const char* vector = "vorn_datastore.data_store.in_memory.vector";
  constexpr const char* utils = "vorn_datastore.data_store.in_memory.utils";
  pyrt::export_from(m, {
                           {store, "InMemoryDataStore"},
                           {fulltext, "InMemoryFulltextCapability"},
                           {vector, "InMemoryVectorCapability"},
                           {utils, "create_updated_chunk"},
                           {utils, "is_empty_delete_request"},
                           {utils, "validate_cache_key"},
                       });
}
