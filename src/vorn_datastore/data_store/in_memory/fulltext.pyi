# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The in-memory full-text capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.in_memory.index import InMemoryIndex

class InMemoryFulltextCapability(BaseFulltextCapability):
    """Full-text capability over the in-memory chunk dictionary.

    ``store`` is the chunk dictionary (id -> Chunk) it shares with the vector
    capability of the same data store, ``index`` the store's equality index or
    None. Reads return the stored records themselves, in insertion order unless
    ordered. Every operator of the filter model is evaluated in process.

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
        store: dict[str, Chunk] | None = None,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
        index: InMemoryIndex | None = None,
    ) -> None:
        """Use ``store`` (the given dict itself, or a new one) and ``index`` (or none)."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Store one batch: a stored id keeps its place and gets the new record; new ids go
        last; then the batch is indexed."""
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The stored chunks that satisfy the filter, ordered and paged by the options.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int = 2,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Of the listed chunks (options applied first), those whose whole content lies within
        ``max_distance`` edits of ``query``, nearest first, ties in listing order."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Replace every matching chunk by its updated record (content and merged metadata, no
        score), in one run on a worker thread; chunks deleted meanwhile are not written back,
        and a failure writes nothing. Cancelling the update does not stop that run: the
        worker thread still completes it, and the chunks are then updated.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete the chunks that the filter selects, or the page that the options select.
        Filters see each chunk as last written (see the class on chunks changed in place)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Empty the shared chunk dictionary and the index."""

__all__ = [
    "InMemoryFulltextCapability",
]
