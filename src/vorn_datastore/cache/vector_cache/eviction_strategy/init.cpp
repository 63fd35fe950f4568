// vorn_datastore.cache.vector_cache.eviction_strategy: the eviction strategies and their factory.
#include "pyrt/module.hpp"

// Gathers the eviction strategies and their factory under one package name. It first imports the
// factory module and the three strategy modules, then exports five names from them, so callers
// need not know which module defines which.
PYRT_MODULE("vorn_datastore.cache.vector_cache.eviction_strategy", "Eviction strategies of the caches.") {
  constexpr const char* factory = "vorn_datastore.cache.vector_cache.eviction_strategy.build_eviction_strategy";
  constexpr const char* lfu = "vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy";
  constexpr const char* lru = "vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy";
  constexpr const char* ttl = "vorn_datastore.cache.vector_cache.eviction_strategy.ttl_eviction_strategy";
  // The imports run before export_from, which takes names from these same four modules.
  for (const char* module : {factory, lfu, lru, ttl}) pyrt::import(module);
  pyrt::export_from(m, {
                           {factory, "EvictionStrategyType"},
                           {lfu, "LFUEvictionStrategy"},
                           {lru, "LRUEvictionStrategy"},
                           {ttl, "TTLEvictionStrategy"},
                           {factory, "build_eviction_strategy"},
                       });
}
