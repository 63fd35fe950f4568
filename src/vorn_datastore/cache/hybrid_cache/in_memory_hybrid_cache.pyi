# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-value cache kept in process."""

from typing import Any

from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class InMemoryHybridCache(BaseHybridCache):
    """A key-value cache in one map of the process. Values are kept as they are (a
    retrieve returns the stored object itself); expired entries are removed when
    their key is read or the keys are listed, through the public delete."""

    in_memory_cache: dict[str, tuple[Any, float | None]]
    """Key to (value, expire_time): the value itself and the wall-clock expiry in
    seconds since the epoch, or None for an entry that never expires."""

    def __init__(self, key_matcher: BaseKeyMatcher | None = None) -> None:
        """An empty cache; ``key_matcher`` None gives an ``ExactKeyMatcher``."""
    async def retrieve_all_keys(self) -> set[str]:
        """The live keys (a new set); expired entries are deleted through the public delete."""
    async def _clear(self) -> None:
        """Remove every entry."""
    async def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Keep ``value`` itself under ``key``, expiring ``ttl`` seconds from now (None or 0: never)."""
    async def _retrieve(self, key: str) -> Any:
        """The value under ``key`` while live, else None (an expired entry is deleted)."""
    async def _lookup(self, key: str) -> tuple[Any] | None:
        """``(value,)`` for a live entry under ``key``, else None."""
    async def _delete(self, key: str | list[str]) -> None:
        """Remove the entry of a key, or of each key of a list."""
