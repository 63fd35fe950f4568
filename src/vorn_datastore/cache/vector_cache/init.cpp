// vorn_datastore.cache.vector_cache: eviction strategies and managers of the caches.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.cache.vector_cache", "Eviction of cache entries: strategies and managers.") {}
