// vorn_datastore.cache.hybrid_cache: the key-value caches.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.cache.hybrid_cache",
            "Modules containing hybrid cache implementations to be used in Gen AI applications.") {
  // Each pair gives a defining module and the class taken from it, so moving or renaming a cache
  // class means changing its pair too. BaseHybridCache is not among them; it stays in its own
  // module.
  pyrt::export_from(m, {{"vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache", "FileSystemHybridCache"},
                        {"vorn_datastore.cache.hybrid_cache.in_memory_hybrid_cache", "InMemoryHybridCache"},
                        {"vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache", "ObjectStorageHybridCache"},
                        {"vorn_datastore.cache.hybrid_cache.redis_hybrid_cache", "RedisHybridCache"}});
}
