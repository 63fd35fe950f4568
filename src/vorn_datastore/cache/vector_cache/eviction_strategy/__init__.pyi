# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Eviction strategies of the caches."""

from vorn_datastore.cache.vector_cache.eviction_strategy.build_eviction_strategy import (
    EvictionStrategyType as EvictionStrategyType,
    build_eviction_strategy as build_eviction_strategy,
)
from vorn_datastore.cache.vector_cache.eviction_strategy.lfu_eviction_strategy import (
    LFUEvictionStrategy as LFUEvictionStrategy,
)
from vorn_datastore.cache.vector_cache.eviction_strategy.lru_eviction_strategy import (
    LRUEvictionStrategy as LRUEvictionStrategy,
)
from vorn_datastore.cache.vector_cache.eviction_strategy.ttl_eviction_strategy import (
    TTLEvictionStrategy as TTLEvictionStrategy,
)

__all__ = [
    "EvictionStrategyType",
    "LFUEvictionStrategy",
    "LRUEvictionStrategy",
    "TTLEvictionStrategy",
    "build_eviction_strategy",
]
