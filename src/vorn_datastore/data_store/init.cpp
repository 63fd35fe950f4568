// vorn_datastore.data_store: the package of the capability-based data stores.
// Its body binds names only: the factory first (which loads the stores it
// builds), then the store classes and the capability errors.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.data_store", "Data store implementations organized by storage type.") {
  constexpr const char* factory = "vorn_datastore.data_store.build_data_store";
  constexpr const char* exceptions = "vorn_datastore.data_store.exceptions";
  // In import order. Binding the function `build_data_store` replaces the
  // factory module of the same name that the import placed on the package.
  for (const pyrt::Export& e : {pyrt::Export{factory, "DataStoreType"}, pyrt::Export{factory, "build_data_store"},
                                pyrt::Export{"vorn_datastore.data_store.chroma", "ChromaDataStore"},
                                pyrt::Export{"vorn_datastore.data_store.elasticsearch", "ElasticsearchDataStore"},
                                pyrt::Export{exceptions, "NotRegisteredException"},
                                pyrt::Export{exceptions, "NotSupportedException"},
                                pyrt::Export{"vorn_datastore.data_store.in_memory", "InMemoryDataStore"},
                                pyrt::Export{"vorn_datastore.data_store.milvus", "MilvusDataStore"},
                                pyrt::Export{"vorn_datastore.data_store.neo4j", "Neo4jDataStore"},
                                pyrt::Export{"vorn_datastore.data_store.opensearch", "OpenSearchDataStore"},
                                pyrt::Export{"vorn_datastore.data_store.redis", "RedisDataStore"}})
    pyrt::reexport(m, e.from, e.name);
  // The export list (a store's name joins when its back end is part of the build).
  pyrt::set_exports(m, {"ChromaDataStore", "DataStoreType", "ElasticsearchDataStore", "InMemoryDataStore",
                        "MilvusDataStore", "Neo4jDataStore", "NotRegisteredException", "NotSupportedException", "OpenSearchDataStore",
                        "RedisDataStore", "build_data_store"});
}
