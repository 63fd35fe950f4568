# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The full-text capability base."""

from abc import abstractmethod
from collections.abc import Iterable
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.filters import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.observability import SpanCapability

class BaseFulltextCapability(DataStoreCapability):
    """Base of every full-text capability: storing chunks and finding them by
    metadata filters or by fuzzy text match.

    Back ends implement ``_create``, ``_retrieve`` and ``_retrieve_fuzzy`` (and
    ``_update``, ``_delete``, ``_clear``), which only see chunks as stored:
    encrypted when the capability's encryption is on.
    """

    _observability_capability: ClassVar[SpanCapability] = SpanCapability.FULLTEXT

    @abstractmethod
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Back-end storage of one batch of chunks, already in stored form."""
    @abstractmethod
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Back-end retrieval by filters: the matching chunks as stored."""
    @abstractmethod
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int = 2,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Back-end fuzzy text retrieval: chunks within ``max_distance`` edits of
        ``query``, as stored, in the back end's order."""
    async def create(self, data: Chunk | Iterable[Chunk], batch_size: int | None = None, **kwargs: Any) -> None:
        """Store one chunk or an iterable of chunks, in batches (the request's size, else
        the capability's default, else one batch), each encrypted and handed to
        ``_create`` in input order inside one span. Nothing to store returns at once."""
    async def retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Check filters and options against the query features, await ``_retrieve`` and
        return its chunks decrypted, inside one span."""
    async def retrieve_fuzzy(
        self,
        query: str,
        max_distance: int = 2,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Check filters and options, await ``_retrieve_fuzzy`` with the query and the
        largest edit distance, and return its chunks decrypted, inside one span."""
    async def _create_with_encryption(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Encrypt one batch (when encryption is on) and hand it to ``_create``."""
