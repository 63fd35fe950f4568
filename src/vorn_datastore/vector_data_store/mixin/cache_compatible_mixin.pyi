# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The cache operations of the stand-alone vector stores."""

from abc import ABC, abstractmethod
from datetime import datetime
from typing import Any

from vorn_datastore.cache.base import MatchingStrategy
from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.vector_cache import VectorCache

class CacheCompatibleMixin(ABC):
    """The cache operations of a stand-alone vector store, used by VectorCache: one
    write that adds the reserved metadata, exact, fuzzy and semantic lookups, and
    the eviction hooks."""
    @abstractmethod
    async def _store_cache(self, key: str, value: Any, metadata: dict[str, Any] | None = None) -> None:
        """Write one entry; ``metadata`` already holds the reserved keys."""
    async def store_cache(self, key: str, value: Any, metadata: dict[str, Any] | None = None) -> None:
        """Write one entry: ``original_key`` (the key), ``cache_value`` (the value as given)
        and ``cache_created`` (now, UTC), then the caller's metadata. ValueError when
        the metadata holds one of the three reserved keys; nothing is written then."""
    @abstractmethod
    async def exact_match(self, key: str, **kwargs: Any) -> Any:
        """The value of an entry whose stored key equals ``key``, or None."""
    @abstractmethod
    async def fuzzy_match(self, key: str, max_distance: int = 2, **kwargs: Any) -> Any:
        """The value of the entry whose stored key lies within ``max_distance`` edits of
        ``key``, or None."""
    @abstractmethod
    async def semantic_match(
        self, key: str, min_similarity: float = 0.8, metadata: dict[str, Any] | None = None, **kwargs: Any
    ) -> Any:
        """The value of the entry whose key is most similar to ``key`` when the similarity
        (0 to 1) reaches ``min_similarity``, or None; ``metadata`` restricts the search."""
    @abstractmethod
    async def delete_expired_entries(self, now: datetime, max_size: int = 10000) -> None:
        """Delete the entries whose ``expire_at`` lies before ``now`` (at most ``max_size``)."""
    @abstractmethod
    async def delete_least_frequently_used_entries(self, num_entries: int) -> None:
        """Delete the ``num_entries`` entries with the fewest uses."""
    @abstractmethod
    async def delete_least_recently_used_entries(self, num_entries: int) -> None:
        """Delete the ``num_entries`` entries used longest ago."""
    @abstractmethod
    async def delete_entries_by_key(self, key: str | list[str], metadata: dict[str, Any] | None = None) -> None:
        """Delete every entry stored under ``key`` (or one of the listed keys), within the
        ``metadata`` filter when one is given."""
    def as_cache(
        self,
        eviction_manager: BaseEvictionManager | None = None,
        matching_strategy: MatchingStrategy | str = 'exact',
        matching_config: dict[str, Any] | None = None,
        saving_config: dict[str, Any] | None = None,
    ) -> VectorCache:
        """A new VectorCache over this store (no eviction without a manager)."""
