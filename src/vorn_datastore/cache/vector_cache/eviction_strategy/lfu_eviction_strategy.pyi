# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Least-frequently-used eviction."""

from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import CapacityBasedEvictionStrategy

class LFUEvictionStrategy(CapacityBasedEvictionStrategy):
    """Evicts the surplus entries used least often (then least recently, then by id)."""
    @property
    def primary_metadata_key(self) -> str:
        """"access_count": the number of hits of the entry."""
    @property
    def primary_default(self) -> int:
        """0."""
    def _sort_key(self, chunk: Chunk) -> tuple[Any, ...]:
        """(hits or 0, last use or "", id)."""
