# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The hybrid capability base and the configuration of its search components."""

from abc import abstractmethod
from enum import StrEnum
from typing import Any, ClassVar

from pydantic import BaseModel

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.filters import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.observability import SpanCapability
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class HybridSearchType(StrEnum):
    """Kind of one search component of a hybrid search."""

    FULLTEXT = 'fulltext'
    VECTOR = 'vector'

class SearchConfig(BaseModel):
    """Configuration of one search component of a hybrid search."""

    search_type: HybridSearchType
    """Type of search (FULLTEXT or VECTOR)."""
    field: str
    """Field name in the index (e.g., 'text', 'embedding')."""
    weight: float = 1.0
    """Weight for this search in hybrid search."""
    em_invoker: BaseEMInvoker | None = None
    """Embedding model invoker required for VECTOR type."""
    top_k: int | None = None
    """Per-search top_k limit (must be > 0 if provided)."""
    extra_kwargs: dict[str, Any] = ...
    """Additional search-specific parameters."""

    @classmethod
    def validate_field_not_empty(cls, value: str) -> str:
        """The field name trimmed; ValueError when it is empty or blank."""
    @classmethod
    def validate_top_k(cls, value: int | None) -> int | None:
        """``top_k`` unchanged; ValueError when it is given and not above 0."""
    def validate_search_requirements(self) -> SearchConfig:
        """The record unchanged; ValueError for a VECTOR component without invoker."""

class BaseHybridCapability(DataStoreCapability):
    """Base of every hybrid capability: one query answered by several full-text and
    vector search components over one index, combined by the back end.

    Back ends implement ``_create``, ``_create_from_vector``, ``_retrieve`` and
    ``_retrieve_by_vector`` (and ``_update``, ``_delete``, ``_clear``), which only
    see chunks as stored; vectors are never encrypted.
    """

    _observability_capability: ClassVar[SpanCapability] = SpanCapability.HYBRID

    @abstractmethod
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Back-end storage of one batch of chunks, already in stored form."""
    @abstractmethod
    async def _create_from_vector(
        self, chunks: list[Chunk], dense_vectors: dict[str, list[tuple[Chunk, Vector]]] | None, **kwargs: Any
    ) -> None:
        """Back-end storage of one batch of chunks with the batch's per-field
        (chunk, vector) pairs, or None."""
    @abstractmethod
    async def _retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Back-end hybrid search for the query text: the chunks as stored."""
    @abstractmethod
    async def _retrieve_by_vector(
        self,
        query: str | None = None,
        dense_vectors: dict[str, Vector] | None = None,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Back-end hybrid search with query vectors per vector field (and optional
        text): the chunks as stored."""
    async def create(self, chunks: list[Chunk] | None, batch_size: int | None = None, **kwargs: Any) -> None:
        """Store a list of chunks in batches, each encrypted and handed to ``_create``
        inside one span. Nothing to store returns at once."""
    async def create_from_vector(
        self,
        chunks: list[Chunk] | None,
        dense_vectors: dict[str, list[tuple[Chunk, Vector]]] | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Store chunks with the caller's vectors (per vector field, (chunk, vector) pairs
        matched to the chunks by id; every field must pair each chunk exactly once, else
        ValueError before anything is stored), in batches, each encrypted and handed to
        ``_create_from_vector`` inside one span."""
    async def retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Check filters and options, await ``_retrieve`` and return its chunks decrypted,
        inside one span."""
    async def retrieve_by_vector(
        self,
        query: str | None = None,
        dense_vectors: dict[str, Vector] | None = None,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Check filters and options, await ``_retrieve_by_vector`` and return its chunks
        decrypted, inside one span."""
    def _slice_dense_vectors_for_batch(
        self,
        dense_vectors: dict[str, list[tuple[Chunk, Vector]]],
        batch_chunk_ids: set[str],
        chunk_id_to_idx: dict[str, int],
    ) -> dict[str, list[tuple[Chunk, Vector]]]:
        """Each field's pairs at the positions of the batch's chunk ids, in position order."""
    async def _create_with_encryption(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Encrypt one batch (when encryption is on) and hand it to ``_create``."""
    async def _create_from_vector_with_encryption(
        self, chunks: list[Chunk], dense_vectors: dict[str, list[tuple[Chunk, Vector]]] | None, **kwargs: Any
    ) -> None:
        """Encrypt one batch and the chunks of its pairs (when encryption is on) and hand
        them to ``_create_from_vector``; vectors stay as given."""
