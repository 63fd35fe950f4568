// vorn_datastore.data_store.redis: the Redis back end.
#include "pyrt/module.hpp"

// Gathers the store, full-text and vector classes of three submodules under the package's own
// name, so callers can import them from one place.
PYRT_MODULE("vorn_datastore.data_store.redis", "Redis data store package.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.data_store.redis.data_store", "RedisDataStore"},
                           {"vorn_datastore.data_store.redis.fulltext", "RedisFulltextCapability"},
                           {"vorn_datastore.data_store.redis.vector", "RedisVectorCapability"},
                       });
}
