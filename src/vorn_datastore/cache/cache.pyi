"""The cache over data stores."""

from typing import Any

from vorn_datastore.cache.base import MatchingStrategy
from vorn_datastore.data_store.base import BaseDataStore

class Cache:
    """A cache whose entries are chunks in a data store with the full-text capability."""

    def __init__(
        self,
        data_store: BaseDataStore,
        eviction_manager: Any = None,
        matching_strategy: MatchingStrategy = MatchingStrategy.EXACT,
        eviction_config: dict[str, Any] | None = None,
        max_locks: int = 100,
    ) -> None:
        """A cache over ``data_store``; the store needs the full-text capability registered,
        and the vector capability for semantic matching. Nothing is started."""
