# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Redis vector capability."""

from collections.abc import AsyncIterator, Mapping
from typing import Any, ClassVar, Self

from redis.asyncio import Redis
from redisvl.index import AsyncSearchIndex
from redisvl.query import FilterQuery

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class _ChunkIdPages:
    """Pages of the chunk ids a filter matches (async iterator)."""
    def __aiter__(self) -> Self: ...
    async def __anext__(self) -> list[str]:
        """The next page of chunk ids."""

class RedisVectorCapability(BaseVectorCapability):
    """Vector capability on a Redis search index: every chunk is a hash under
    "<index>::<id>" (id, content, metadata JSON, the packed float32 vector and one
    field per top-level metadata key), searched through a FLAT cosine vector field
    whose dimension is learned by embedding one probe text. The index is created on
    first use, or adopted (with the fields it lacks added) when it exists, for
    instance when the full-text capability of the same store made it."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    index_name: str
    client: Redis
    index: AsyncSearchIndex | None

    def __init__(
        self,
        index_name: str,
        client: Redis,
        em_invoker: BaseEMInvoker,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Keep the index name and the store's client (never closed here); no server call and
        no embedding."""
    async def ensure_index(self, filterable_fields: list[dict[str, Any]] | None = None, **kwargs: Any) -> None:
        """Make sure the index exists: create it (with ``filterable_fields``) when missing, else
        adopt it. Failures raise RuntimeError "Failed to ensure Redis vector index ..."."""
    async def _ensure_index_exists(
        self, inferred_fields: list[dict[str, Any]] | None = None, index_exists: bool | None = None
    ) -> list[dict[str, Any]]:
        """Once per capability: create the missing index with ``inferred_fields`` (FT.CREATE;
        an index made meanwhile by another writer is adopted), or adopt the existing one,
        adding the id, content and vector fields it lacks. Returns the filterable fields."""
    async def _build_index_schema(self, filterable_fields: list[dict[str, Any]]) -> dict[str, Any]:
        """The RedisVL schema mapping: prefix "<index>::", id TAG, content TEXT, the FLAT
        cosine float32 vector of the probed dimension, then one field per record."""
    async def _get_vector_dimensions(self) -> int:
        """The embedding dimension: one probe embedding of "test", made once under a lock."""
    def _get_filterable_fields(self) -> list[dict[str, Any]]:
        """The index's metadata fields (blocking read), cached until this process changes the
        index's field list."""
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Write one hash per (chunk, vector) pair under "<index>::<id>" after every pair and
        content is checked; fields for new metadata keys are added to the index first."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The nearest chunks (KNN on the vector field, pre-filtered), scored (2 - d) / 2: the
        page of ``limit`` (10 when unset or 0) after ``offset``, re-sorted by ``order``."""
    async def _retrieve_by_filters(self, filters: QueryFilter | None = None) -> tuple[list[Chunk], list[str]]:
        """The chunks a filter matches (at most 10000, decrypted) and their ids."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Rewrite every matching hash in batches: new content and merged metadata, with the
        given vector, else the stored one."""
    async def _get_vectors_for_batch(
        self, chunks: list[Chunk], updated_vector: Vector | None, batch_chunk_ids: list[str]
    ) -> list[Vector | None]:
        """One vector per chunk: ``updated_vector`` for all, else each chunk's stored one."""
    async def _fetch_existing_vectors(self, chunk_ids: list[str]) -> list[Vector | None]:
        """The stored vector of each id's hash, or None."""
    def _build_filter_query(
        self, filter_expr: str, options: QueryOptions | None, offset: int, limit: int
    ) -> FilterQuery:
        """A query returning the id field, sorted by the options' order (one key), in the window."""
    def _extract_chunk_ids_from_results(self, results: list[dict[str, Any]]) -> list[str]:
        """The chunk ids of result items (their keys without "<index>::")."""
    def _iter_chunk_ids_by_filters(
        self, filters: QueryFilter | None = None, options: QueryOptions | None = None, batch_size: int = 10000
    ) -> AsyncIterator[list[str]]:
        """Pages of matching chunk ids: the options' window when they set a limit; else pages
        of ``batch_size`` from an aggregation cursor (every match, past the server's cap on
        search offsets), or at growing offsets when the options order them."""
    async def _get_chunk_ids_by_filters(
        self, filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> list[str]:
        """Every matching chunk id in one list."""
    async def _delete_by_ids(self, chunk_ids: list[str]) -> None:
        """Delete the hashes "<index>::<id>" of the ids (one DEL)."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete what the filter matches (nothing without a filter): with a limit the first N
        of the options' order, else every match; in sub-batches of ``batch_size`` (100)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index; the index stays."""
