# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The eviction strategy interface and eviction by capacity."""

from abc import ABC, abstractmethod
from logging import Logger
from typing import Any, Final

from vorn_core.schema import Chunk

EVICTION_FETCH_BUFFER: Final = 10
"""Candidates a capacity pass reads beyond the number it evicts (10)."""

class BaseEvictionStrategy(ABC):
    """Policy of a cache: the eviction metadata of new entries and the removal of entries."""
    @abstractmethod
    async def prepare_metadata(self, **kwargs: Any) -> dict[str, Any]:
        """The eviction metadata to merge into a new entry."""
    @abstractmethod
    async def evict(self, vector_store: Any) -> None:
        """Remove the entries this strategy evicts from the store."""

class CapacityBasedEvictionStrategy(BaseEvictionStrategy):
    """Keeps a data store at ``max_entries`` entries at most, deleting the entries
    that rank lowest by ``_sort_key`` among those read in ascending order of
    ``primary_metadata_key``."""

    max_entries: int
    _logger: Logger

    def __init__(self, max_entries: int) -> None:
        """``max_entries`` must be above 0."""
    @property
    @abstractmethod
    def primary_metadata_key(self) -> str:
        """The metadata field candidates are read in ascending order of."""
    @property
    @abstractmethod
    def primary_default(self) -> Any:
        """The value of the primary field for an entry that lacks it."""
    @abstractmethod
    def _sort_key(self, chunk: Chunk) -> tuple[Any, ...]:
        """The key of the final sort; the smallest is evicted first."""
    async def prepare_metadata(self, **kwargs: Any) -> dict[str, Any]:
        """Nothing to add: the cache writes the fields capacity eviction ranks by."""
    def _has_fetched_all_ties(self, candidates: list[Chunk], num_to_evict: int, fetch_limit: int) -> bool:
        """Whether the candidates hold every entry tied with the last one to evict."""
    async def evict(self, vector_store: Any) -> None:
        """One pass: delete the surplus over ``max_entries`` (data stores only)."""
