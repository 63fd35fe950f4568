# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key matcher that answers a lookup key with the nearest cached key by edit distance."""

from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class FuzzyKeyMatcher(BaseKeyMatcher):
    """Matches a lookup key to the cached key at the smallest Levenshtein distance,
    when that distance is at most ``max_distance_ratio`` times the lookup key's
    length (ties go to the key met first). Suited to plain-text keys, not to
    hashed ones."""

    max_distance_ratio: float
    """Largest accepted edit distance as a fraction of the lookup key's length;
    read at every lookup."""

    def __init__(self, max_distance_ratio: float = 0.05) -> None:
        """``max_distance_ratio`` must lie between 0 and 1, both included (ValueError)."""
    async def store(self, key: str) -> None:
        """Nothing to record."""
    async def retrieve(self, key: str, cached_keys: set[str]) -> str | None:
        """The nearest member of ``cached_keys`` within the bound, or None."""
    async def delete(self, key: str | list[str]) -> None:
        """Nothing to forget."""
    async def clear(self) -> None:
        """Nothing to forget."""
