# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Defines a key matcher for hybrid cache that performs semantic matching strategy."""

from typing import Any

from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class SemanticKeyMatcher(BaseKeyMatcher):
    """Matches a lookup key to its nearest stored key by embedding similarity in an
    Elasticsearch vector data store, accepted only within the edit-distance bound
    of ``max_distance_ratio`` and while the cache still holds it.

    Each stored key is one document of the store's index, whose id is the
    SHA-256 of the key: storing a key again replaces its document, and delete
    removes documents by those ids. ``clear`` empties the whole index.
    """

    vector_data_store: Any
    """The store holding one document per stored key."""
    max_distance_ratio: float
    """Largest accepted edit distance as a fraction of the lookup key's length;
    read at every lookup."""

    def __init__(self, vector_data_store: Any, max_distance_ratio: float = 0.05) -> None:
        """ValueError unless the store is an ``ElasticsearchVectorDataStore`` and the ratio
        lies between 0 and 1, both included. Sends nothing to the store."""
    async def store(self, key: str) -> None:
        """Add (or replace) the document of ``key``."""
    async def retrieve(self, key: str, cached_keys: set[str]) -> str | None:
        """The nearest stored key, when within the bound and among ``cached_keys``, else None."""
    async def delete(self, key: str | list[str]) -> None:
        """Delete the documents of a key, or of each key of a list."""
    async def clear(self) -> None:
        """Delete every document of the store's index."""
