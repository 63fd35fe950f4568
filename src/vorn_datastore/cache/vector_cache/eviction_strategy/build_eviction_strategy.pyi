# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Eviction strategies built from plain configuration."""

from enum import StrEnum
from typing import Any

from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

class EvictionStrategyType(StrEnum):
    """Kinds of eviction strategy."""

    TTL = 'ttl'
    LRU = 'lru'
    LFU = 'lfu'

def _extract_capacity(kwargs: dict[str, Any]) -> int | None:
    """The first of "max_entries", "max_capacity", "capacity" that is set, as an int; None when none is."""

def build_eviction_strategy(
    strategy_type: EvictionStrategyType | str | None = None, **kwargs: Any
) -> BaseEvictionStrategy:
    """A TTL, LRU or LFU strategy from ``strategy_type`` (else the "type" key) and its
    value ("ttl"; "max_entries", "max_capacity" or "capacity")."""
