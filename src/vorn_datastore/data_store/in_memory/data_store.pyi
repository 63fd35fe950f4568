# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The in-memory data store."""

from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.in_memory.fulltext import InMemoryFulltextCapability
from vorn_datastore.data_store.in_memory.index import InMemoryIndex
from vorn_datastore.data_store.in_memory.vector import InMemoryVectorCapability
from vorn_inference.em_invoker import BaseEMInvoker

class InMemoryDataStore(BaseDataStore):
    """Data store keeping chunks in a dictionary of this process, with full-text
    and vector capabilities over one body of chunks.

    ``store`` is the chunk dictionary (id -> Chunk, insertion order is the order
    of every read) and ``index`` the optional equality index over
    ``indexed_fields``; both are shared by every registered capability. A native
    engine mirrors the dictionary: every write of the capabilities changes both,
    under one lock, so operations from the event loop and worker threads are
    safe together. A chunk changed in place is read again when it is written
    again or, with an index, by ``rebuild_indexes``; until then filters match it
    by its old values.
    Nothing outlives the process.
    """

    indexed: bool
    store: dict[str, Chunk]
    index: InMemoryIndex | None

    def __init__(self, indexed: bool = False, indexed_fields: list[str] | None = None) -> None:
        """An empty store; with ``indexed``, an equality index over ``indexed_fields``."""
    def rebuild_indexes(self) -> None:
        """Read every stored chunk again and rebuild the index from them (no index: nothing)."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text and vector (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of stored chunks, or of those that satisfy the filter (counted on a
        worker thread). A failure is raised as RuntimeError "Failed to get size: ..."."""
    @property
    def fulltext(self) -> InMemoryFulltextCapability:
        """The registered full-text capability."""
    @property
    def vector(self) -> InMemoryVectorCapability:
        """The registered vector capability."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> InMemoryFulltextCapability:
        """A full-text capability over this store's dictionary and index."""
    def _initialize_vector_capabilities(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> InMemoryVectorCapability:
        """A vector capability over this store's dictionary and index."""
    @staticmethod
    def translate_query_filter(query_filter: QueryFilter | FilterClause | None) -> QueryFilter | FilterClause | None:
        """The filter itself (the store evaluates the filter model directly); None for None
        or a group with no clause."""

__all__ = [
    "InMemoryDataStore",
]
