// vorn_datastore.data_store: the package of the capability-based data stores.
// Its body binds names only: the factory and the capability errors now, the
// store classes on their first read.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store", "Data store implementations organized by storage type.") {
  constexpr const char* factory = "vorn_datastore.data_store.build_data_store";
  constexpr const char* exceptions = "vorn_datastore.data_store.exceptions";
  // The factory and the errors are bound now. Binding the function
  // `build_data_store` replaces the factory module of the same name that the
  // import placed on the package, so it cannot wait for a first read.
  for (const pyrt::Export& e : {pyrt::Export{factory, "DataStoreType"}, pyrt::Export{factory, "build_data_store"},
                                pyrt::Export{exceptions, "NotRegisteredException"},
                                pyrt::Export{exceptions, "NotSupportedException"}})
    pyrt::reexport(m, e.from, e.name);
  // The export list; each store class is bound on its first read (the
  // factory loads the store it builds), so reading the configuration records
  // loads no store module.
  pyrt::export_lazily(m, {pyrt::Export{"vorn_datastore.data_store.chroma", "ChromaDataStore"},
                          pyrt::Export{factory, "DataStoreType"},
                          pyrt::Export{"vorn_datastore.data_store.elasticsearch", "ElasticsearchDataStore"},
                          pyrt::Export{"vorn_datastore.data_store.in_memory", "InMemoryDataStore"},
                          pyrt::Export{"vorn_datastore.data_store.milvus", "MilvusDataStore"},
                          pyrt::Export{"vorn_datastore.data_store.neo4j", "Neo4jDataStore"},
                          pyrt::Export{exceptions, "NotRegisteredException"},
                          pyrt::Export{exceptions, "NotSupportedException"},
                          pyrt::Export{"vorn_datastore.data_store.opensearch", "OpenSearchDataStore"},
                          pyrt::Export{"vorn_datastore.data_store.redis", "RedisDataStore"},
                          pyrt::Export{factory, "build_data_store"}});
}
