# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key matcher that answers a lookup key only with itself."""

from typing import ClassVar

from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class ExactKeyMatcher(BaseKeyMatcher):
    """Matches a lookup key only to an identical cached key.

    ``requires_all_keys`` is false, so a cache reads the lookup key directly and
    never lists its keys for this matcher.
    """

    requires_all_keys: ClassVar[bool] = False
    """False: the cache reads the lookup key directly."""

    async def store(self, key: str) -> None:
        """Nothing to record."""
    async def retrieve(self, key: str, cached_keys: set[str]) -> str | None:
        """``key`` when it is one of ``cached_keys``, else None."""
    async def delete(self, key: str | list[str]) -> None:
        """Nothing to forget."""
    async def clear(self) -> None:
        """Nothing to forget."""
