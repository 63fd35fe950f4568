# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The cache over stand-alone vector stores."""

from collections.abc import Awaitable, Callable
from typing import Any

from vorn_datastore.cache.base import BaseCache, MatchingStrategy
from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

class VectorCache(BaseCache):
    """A cache whose entries live in a stand-alone vector store with the cache
    operations (``CacheCompatibleMixin``), found by exact, fuzzy or semantic key
    matching. With an eviction manager, new entries carry its strategy's metadata."""

    vector_store: Any
    eviction_manager: BaseEvictionManager | None
    eviction_strategy: BaseEvictionStrategy | None
    matching_strategy: MatchingStrategy | str
    matching_config: dict[str, Any]
    saving_config: dict[str, Any]

    def __init__(
        self,
        vector_store: Any,
        eviction_manager: BaseEvictionManager | None = None,
        matching_strategy: MatchingStrategy | str = MatchingStrategy.EXACT,
        matching_config: dict[str, Any] | None = None,
        saving_config: dict[str, Any] | None = None,
    ) -> None:
        """A cache over ``vector_store``; ``matching_config`` and ``saving_config`` are the
        decorator's defaults for the lookup and for ``store``. Nothing is started."""
    def cache(
        self,
        key_func: Callable[..., str] | None = None,
        name: str = '',
        matching_strategy: MatchingStrategy | None = None,
        matching_config: dict[str, Any] | None = None,
        saving_config: dict[str, Any] | None = None,
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """A decorator that turns a function (sync or async) into a coroutine function
        serving its results from the cache under a key made from each call's arguments
        (or by ``key_func``). Results are stored as JSON and come back as they were
        returned (records as their dictionaries), falsy ones included."""
    async def retrieve(
        self, key: str, matching_strategy: MatchingStrategy | str, matching_config: dict[str, Any] | None = None
    ) -> Any:
        """The value of the entry the strategy matches, decoded from JSON (text that is no
        JSON as it is), or None on a miss. ``matching_config`` goes to the store's lookup."""
    async def store(self, key: str, value: Any, metadata: dict[str, Any] | None = None, **kwargs: Any) -> None:
        """Store ``value`` as it is under ``key``; further keyword arguments (such as ``ttl``)
        go to the eviction strategy, whose metadata the caller's ``metadata`` overrides."""
    async def delete(self, key: str | list[str], metadata: dict[str, Any] | None = None) -> None:
        """Delete the entries stored under a key, or under each key of a list."""
    async def clear(self) -> None:
        """Clear the store."""
    async def _retrieve_stored(
        self, key: str, matching_strategy: MatchingStrategy | str, matching_config: dict[str, Any] | None = None
    ) -> Any:
        """The matched entry's stored value as the store returns it (None on a miss)."""
    def _matching_strategy_to_func(self, strategy: MatchingStrategy | str) -> Callable[..., Awaitable[Any]]:
        """The store's lookup of the strategy; ValueError for any other strategy."""
