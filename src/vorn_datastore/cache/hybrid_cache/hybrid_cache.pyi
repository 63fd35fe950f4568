# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The base of the key-value caches."""

from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable
from typing import Any, ParamSpec, TypeVar

from vorn_datastore.cache.base import BaseCache
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

P = ParamSpec("P")
T = TypeVar("T")

class BaseHybridCache(BaseCache, ABC):
    """Base of the key-value caches: any value under a text key, with an optional
    time to live, found by the key matcher's rule (exact by default), and a
    decorator caching function results.

    Back ends implement ``retrieve_all_keys``, ``_store``, ``_retrieve``,
    ``_delete`` and ``_clear``; the matcher is told of every store, delete and
    clear before the back end is.
    """

    key_matcher: BaseKeyMatcher
    """The matcher consulted by every operation."""

    def __init__(self, key_matcher: BaseKeyMatcher | None = None) -> None:
        """``key_matcher``, or a new ``ExactKeyMatcher`` when it is None (or tests false)."""
    def cache(
        self, key_func: Callable[..., str] | None = None, name: str = '', ttl: int | str | None = None
    ) -> Callable[[Callable[P, T]], Callable[P, Awaitable[T]]]:
        """A decorator caching a function's results under the key ``key_func`` makes of
        each call's arguments (by default the SHA-256 key of ``name``, else the
        function's name, and the arguments). Sync and async functions alike become
        coroutine functions; a cached None, 0, "" or [] is a hit. ``ttl`` (seconds,
        or a text such as "2h") is converted at each store."""
    async def store(self, key: str, value: Any, ttl: int | str | None = None) -> None:
        """Store ``value`` under ``key`` with ``ttl`` (seconds, a text such as "1h", or None)."""
    async def retrieve(self, key: str) -> Any:
        """The value of the entry that answers ``key``, or None."""
    async def delete(self, key: str | list[str]) -> None:
        """Remove the entry of a key, or of each key of a list."""
    async def clear(self) -> None:
        """Remove every entry."""
    @abstractmethod
    async def retrieve_all_keys(self) -> set[str]:
        """The keys of every live entry (expired entries left out; a back end may purge them while listing)."""
    @abstractmethod
    async def _clear(self) -> None:
        """Back-end removal of every entry."""
    @abstractmethod
    async def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Back-end write of ``value`` under exactly ``key``, replacing any earlier entry;
        ``ttl`` is whole seconds from now, or None for no expiry."""
    @abstractmethod
    async def _retrieve(self, key: str) -> Any:
        """Back-end read of the live value under exactly ``key``, or None."""
    @abstractmethod
    async def _delete(self, key: str | list[str]) -> None:
        """Back-end removal of the entry of one key, or of each key of a list."""
    async def _lookup(self, key: str) -> tuple[Any] | None:
        """Back-end read that tells a stored None from a miss: ``(value,)`` for a live entry
        under exactly ``key``, None for a miss. The default reads ``_retrieve`` (None a miss)."""
