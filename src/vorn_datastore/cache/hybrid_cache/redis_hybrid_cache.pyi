# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-value cache in a Redis database."""

from typing import Any

from redis.asyncio import Redis

from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class RedisHybridCache(BaseHybridCache):
    """A key-value cache in one Redis database: one string per entry under the cache
    key itself, holding the value as JSON text; expiry is kept by the server.

    The cache owns the whole database: every key in it counts as a cache key, and
    ``clear`` empties it with FLUSHDB, keys of other programs included. Give it a
    database of its own. The client is ``redis.asyncio``'s: commands are awaited on
    the event loop, never blocking it; a hit is one GET.
    """

    client: Redis
    """The asynchronous Redis client (``redis.asyncio``), replies decoded to text."""

    def __init__(
        self,
        host: str,
        port: int,
        password: str,
        db: int = 0,
        ssl: bool = False,
        key_matcher: BaseKeyMatcher | None = None,
    ) -> None:
        """A cache on database ``db`` of the server; nothing is sent until the first
        operation. Needs the ``redis`` package (ImportError naming the extra)."""
    async def retrieve_all_keys(self) -> set[str]:
        """Every key of the database the server reports live (KEYS, then the TTL of each in
        one pipelined round trip); dead keys are deleted through the public delete. A
        failure is logged and gives an empty set."""
    async def _clear(self) -> None:
        """FLUSHDB: empty the database (errors logged, then raised)."""
    async def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """SET (with an expiry of ``ttl`` seconds when truthy) of ``value`` as JSON text; a value
        JSON cannot hold, or a server error, is logged and raised."""
    async def _retrieve(self, key: str) -> Any:
        """The value under ``key`` (JSON decoded; other text as it is), or None: one GET. A
        key without a value (never stored, or expired) is deleted through the public
        delete; a failed read is logged and gives None."""
    async def _lookup(self, key: str) -> tuple[Any] | None:
        """``(value,)`` for a live entry under ``key``, else None."""
    async def _delete(self, key: str | list[str]) -> None:
        """DEL of the key, or of every key of a list (errors logged, then raised)."""
