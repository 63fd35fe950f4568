// vorn_datastore.cache.vector_cache.eviction_manager: the eviction managers.
#include "pyrt/module.hpp"

// Re-exports the two manager classes from the modules that define them, so callers can import
// either from the package without knowing which submodule holds it.
PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_manager", "Eviction managers of the caches.") {
  pyrt::export_from(m, {
                           {"vorn_datastore.cache.vector_cache.eviction_manager.asyncio_eviction_manager",
                            "AsyncIOEvictionManager"},
                           {"vorn_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager",
                            "CeleryEvictionManager"},
                       });
}
