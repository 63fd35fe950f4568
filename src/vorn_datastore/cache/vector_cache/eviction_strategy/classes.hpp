// What other modules use of the eviction strategy modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::cache {

// BaseEvictionStrategy
inline pyrt::Exported base_eviction_strategy_class{"vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy"};
// CapacityBasedEvictionStrategy
inline pyrt::Exported capacity_eviction_strategy_class{
    "vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy"};
// TTLEvictionStrategy
inline pyrt::Exported ttl_eviction_strategy_class{
    "vorn_datastore.cache.vector_cache.eviction_strategy.ttl_eviction_strategy"};
// LRUEvictionStrategy
inline pyrt::Exported lru_eviction_strategy_class{
    "vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy"};
// LFUEvictionStrategy
inline pyrt::Exported lfu_eviction_strategy_class{
    "vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy"};

// The function `build_eviction_strategy`, called as Python calls it (its
// argument checks and errors included).
inline pyrt::Exported build_eviction_strategy_function{
    "vorn_datastore.cache.vector_cache.eviction_strategy.build_eviction_strategy"};

}  // namespace vorn::datastore::cache
