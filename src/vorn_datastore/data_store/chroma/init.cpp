// vorn_datastore.data_store.chroma: the Chroma back end.
#include "pyrt/module.hpp"

// Gathers two names from the package's submodules so that callers can import the store and the
// full-text capability without knowing which module holds each.
PYRT_MODULE("vorn_datastore.data_store.chroma", "The Chroma back end: chunks in a Chroma collection.") {
  constexpr const char* store = "vorn_datastore.data_store.chroma.data_store";
  constexpr const char* fulltext = "vorn_datastore.data_store.chroma.fulltext";
  pyrt::export_from(m, {
                           {store, "ChromaDataStore"},
                           {fulltext, "ChromaFulltextCapability"},
                       });
}
