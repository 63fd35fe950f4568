# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The in-memory vector capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.in_memory.index import InMemoryIndex
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class InMemoryVectorCapability(BaseVectorCapability):
    """Vector capability over the in-memory chunk dictionary.

    A chunk's vector is what its metadata "vector" holds: a list of numbers, or a
    one-dimensional float32 or float64 buffer such as a NumPy row, an ``array.array``
    or a memoryview (the object given, kept as it is, never copied into a list; another
    buffer, such as a 2-D or integer array, makes searches raise TypeError, as a list
    holding a value that is no number does); retrievals rank the chunks by cosine similarity, best first,
    ties in insertion order, and return copies carrying the score. ``store`` and
    ``index`` are shared with the full-text capability of the same data store.

    Filters read each chunk as it was when last written: a chunk changed in place
    (``chunk.metadata["k"] = 5``) keeps matching by its old values in
    ``retrieve``, ``update`` and ``delete`` until it is written again (``create``
    with it) or, when the data store has an index, its ``rebuild_indexes`` runs.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    store: dict[str, Chunk]
    index: InMemoryIndex | None

    def __init__(
        self,
        em_invoker: BaseEMInvoker,
        store: dict[str, Chunk] | None = None,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
        index: InMemoryIndex | None = None,
    ) -> None:
        """Use ``store`` (the given dict itself, or a new one) and ``index`` (or none)."""
    async def ensure_index(self, **kwargs: Any) -> None:
        """Make an empty chunk dictionary when there is none."""
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Store (chunk, vector) pairs, the vector written as given under the chunk's
        metadata "vector" (a list of numbers, or a float32/float64 buffer such as a NumPy
        row, read straight into the store's float32 matrix). Blank content anywhere
        refuses the whole call before anything is stored."""
    async def _retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Embed the query and search by vector; an empty store answers at once."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Scored copies of the most similar stored chunks, best first.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Replace every matching chunk by its updated record, keeping its vector unless the
        update brings one (kept as given, a float32/float64 buffer included); batches run on worker threads, and ids deleted meanwhile are skipped.
        Cancelling the update starts no further batch, but the batch already running still
        completes on its worker thread.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete the chunks that the filter selects, or the page that the options select.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Empty the shared chunk dictionary and the index."""

__all__ = [
    "InMemoryVectorCapability",
]
