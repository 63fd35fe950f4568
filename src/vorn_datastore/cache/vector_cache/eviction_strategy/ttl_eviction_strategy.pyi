# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Time-to-live eviction."""

from typing import Any

from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

class TTLEvictionStrategy(BaseEvictionStrategy):
    """Stamps each new entry with its time to live and expiry (UTC), and deletes the
    entries whose expiry has passed."""

    ttl: int

    def __init__(self, ttl: int | str) -> None:
        """The default time to live: seconds, or a text such as "30m" or "1h"."""
    async def prepare_metadata(self, ttl: int | str | None = None) -> dict[str, Any]:
        """{"ttl": seconds, "expire_at": now + ttl} for the given or default time to live;
        {} for -1 (this entry never expires)."""
    async def evict(self, vector_store: Any) -> None:
        """Delete the entries whose expiry has passed."""
