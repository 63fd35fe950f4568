// vorn_datastore.data_store.milvus: the Milvus back end.
#include "pyrt/module.hpp"

// Gathers the data store and its three capabilities under the package name, each taken from the
// submodule that defines it, so callers need not know which submodule holds which class.
PYRT_MODULE("vorn_datastore.data_store.milvus", "Milvus data store implementations.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.milvus.data_store", "MilvusDataStore"},
                           {"vorn_datastore.data_store.milvus.fulltext", "MilvusFulltextCapability"},
                           {"vorn_datastore.data_store.milvus.hybrid", "MilvusHybridCapability"},
                           {"vorn_datastore.data_store.milvus.vector", "MilvusVectorCapability"},
                       });
}
