# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Least-recently-used eviction."""

from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import CapacityBasedEvictionStrategy

class LRUEvictionStrategy(CapacityBasedEvictionStrategy):
    """Evicts the surplus entries whose last use lies furthest back (then by id)."""
    @property
    def primary_metadata_key(self) -> str:
        """"last_used_at": the time of the entry's last use."""
    @property
    def primary_default(self) -> str:
        """The empty text (before every time)."""
    def _sort_key(self, chunk: Chunk) -> tuple[Any, ...]:
        """(last use or "", id)."""
