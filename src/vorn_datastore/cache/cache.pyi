# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The cache over data stores."""

from asyncio import Lock
from collections.abc import Callable
from logging import Logger
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.cache.base import BaseCache, MatchingStrategy
from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy
from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore

class Cache(BaseCache):
    """A cache whose entries are chunks in a data store with the full-text capability.

    Entries are found by exact, fuzzy or semantic key matching; every hit counts
    on the entry (``access_count``, ``last_used_at``), which LRU and LFU eviction
    read. An optional eviction manager is started and stopped with the cache.
    """

    _logger: Logger
    data_store: BaseDataStore
    eviction_manager: BaseEvictionManager | None
    eviction_strategy: BaseEvictionStrategy | None
    matching_strategy: MatchingStrategy
    eviction_config: dict[str, Any]
    _max_locks: int
    _chunk_locks: dict[str, Lock]
    _chunk_lock_users: dict[str, int]
    _is_started: bool
    _lifecycle_lock: Lock
    _sync_runner: Any

    def __init__(
        self,
        data_store: BaseDataStore,
        eviction_manager: BaseEvictionManager | None = None,
        matching_strategy: MatchingStrategy = MatchingStrategy.EXACT,
        eviction_config: dict[str, Any] | None = None,
        max_locks: int = 100,
    ) -> None:
        """A cache over ``data_store``; the store needs the full-text capability registered,
        and the vector capability for semantic matching. ``max_locks`` (at least 1)
        bounds the table of per-entry locks. Nothing is started."""
    async def start(self) -> None:
        """Start the eviction manager once (CacheEvictionStartError when it fails)."""
    async def close(self) -> None:
        """Stop the eviction manager this cache started: its ``close`` when it has one, else
        ``stop`` (CacheEvictionCloseError when it fails). The data store stays open."""
    async def __aenter__(self) -> Cache:
        """Start, and return the cache."""
    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: Any) -> None:
        """Close; a close failure is raised when the block ended normally, else logged."""
    def cache(
        self,
        key_func: Callable[..., str] | None = None,
        name: str = '',
        matching_strategy: MatchingStrategy | None = None,
        eviction_config: dict[str, Any] | None = None,
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """A decorator caching the results of sync and async functions under a key made
        from each call's arguments (or by ``key_func``); results come back as they were
        returned (records as their dictionaries), falsy ones included. A lambda or a
        function defined inside another needs ``name`` (or ``key_func``): ValueError."""
    async def store(self, key: str, value: Any, metadata: dict[str, Any] | None = None, **kwargs: Any) -> None:
        """Store ``value`` (as JSON text) under ``key`` as one entry; further keyword
        arguments (such as ``ttl``) go to the eviction strategy."""
    async def retrieve(
        self,
        key: str,
        matching_strategy: MatchingStrategy | None = None,
        filters: FilterClause | QueryFilter | None = None,
        max_distance: int = 2,
        min_similarity: float = 0.8,
    ) -> Any:
        """The value stored under the key that matches ``key`` (exact, fuzzy within
        ``max_distance``, or semantic at ``min_similarity`` or more), or None. Entries
        past their expiry are misses. A ``max_distance`` beyond 64 bits and a NaN
        ``min_similarity`` are refused (ValueError)."""
    async def delete(self, key: str | list[str], filters: FilterClause | QueryFilter | None = None) -> None:
        """Delete the entries stored under a key, or under each key of a list."""
    async def clear(self) -> None:
        """Delete every cache entry of the store (other records stay)."""
    async def _retrieve_stored(
        self,
        key: str,
        matching_strategy: MatchingStrategy | None = None,
        filters: FilterClause | QueryFilter | None = None,
        max_distance: int = 2,
        min_similarity: float = 0.8,
    ) -> str | None:
        """The stored text of the matching entry, or None on a miss (inside the retrieve span)."""
    async def _retrieve_exact(self, key: str, filters: FilterClause | QueryFilter | None = None) -> str | None:
        """The stored text of the entry whose key equals ``key``, counting the hit."""
    async def _retrieve_fuzzy(
        self, key: str, filters: FilterClause | QueryFilter | None = None, max_distance: int = 2
    ) -> str | None:
        """The stored text of the best entry within ``max_distance`` edits, counting the hit."""
    async def _retrieve_semantic(
        self, key: str, filters: FilterClause | QueryFilter | None = None, min_similarity: float = 0.8
    ) -> str | None:
        """The stored text of the nearest entry when its similarity reaches ``min_similarity``,
        counting the hit."""
    def _validate_capability_for_strategy(self, matching_strategy: MatchingStrategy) -> None:
        """ValueError when the data store lacks the capability the strategy needs."""
    async def _update_cache_metadata(self, chunk: Chunk) -> None:
        """Count one hit on the entry (``access_count`` + 1, ``last_used_at`` now) under its lock."""
    def _get_chunk_lock(self, chunk_id: str) -> Lock:
        """The lock of an entry id; the table keeps at most ``max_locks`` locks, dropping the
        least recently used one nobody holds."""
    def _resolve_key_function(
        self, key_func: Callable[..., str] | None, name: str, func: Callable[..., Any]
    ) -> Callable[..., str]:
        """``key_func``, or the default key bound to ``name`` (else the function's name;
        ValueError for a lambda or a function defined inside another)."""
    def _create_cached_function(
        self,
        func: Callable[..., Any],
        key_func: Callable[..., str],
        matching_strategy: MatchingStrategy,
        eviction_config: dict[str, Any],
    ) -> Callable[..., Any]:
        """The coroutine function that serves a call from the cache or runs and stores it."""
