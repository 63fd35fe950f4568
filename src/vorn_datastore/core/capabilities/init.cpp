// vorn_datastore.core.capabilities: the capability bases under one import path.
#include "pyrt/module.hpp"

// Loads the eight modules that define the capability bases, the search types and the query schema,
// then re-exports eleven of their names from this package. Loading comes first, so each source
// module has been imported by the time its names are handed to export_from.
PYRT_MODULE("vorn_datastore.core.capabilities", "Capability bases of the data stores.") {
  constexpr const char* agentic = "vorn_datastore.core.capabilities.agentic_graph_capability";
  constexpr const char* base = "vorn_datastore.core.capabilities.data_store_capability";
  constexpr const char* encryption = "vorn_datastore.core.capabilities.encryption_capability";
  constexpr const char* fulltext = "vorn_datastore.core.capabilities.fulltext_capability";
  constexpr const char* hybrid = "vorn_datastore.core.capabilities.hybrid_capability";
  constexpr const char* graph = "vorn_datastore.core.capabilities.graph_capability";
  // The one source outside the capabilities package: its two names are re-exported here beside the
  // bases.
  constexpr const char* schema = "vorn_datastore.core.filters.schema";
  constexpr const char* vector = "vorn_datastore.core.capabilities.vector_capability";
  // Modules load in name order; the export list has its own order.
  for (const char* module : {agentic, base, encryption, fulltext, graph, hybrid, schema, vector}) pyrt::import(module);
  // Each entry pairs a source module with one name in it. A name from a further module needs that
  // module in the import loop as well as an entry here.
  pyrt::export_from(m, {
                           {agentic, "BaseAgenticGraphCapability"},
                           {fulltext, "BaseFulltextCapability"},
                           {hybrid, "BaseHybridCapability"},
                           {vector, "BaseVectorCapability"},
                           {graph, "BaseGraphCapability"},
                           {base, "DataStoreCapability"},
                           {encryption, "EncryptionCapability"},
                           {hybrid, "HybridSearchType"},
                           {schema, "QueryFeatureSupport"},
                           {schema, "QueryOptionFeature"},
                           {hybrid, "SearchConfig"},
                       });
}
