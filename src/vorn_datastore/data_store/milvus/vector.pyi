# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Milvus vector capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from pymilvus import AsyncMilvusClient

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

INDEX_PARAMS_MAP: dict[str, dict[str, Any]]

def ip_distance_to_similarity(distance: float) -> float:
    """The inner product as a score: the larger of the distance and 0."""

def cosine_similarity_to_score(similarity: float) -> float:
    """The engine's cosine similarity (-1 to 1, larger is nearer) as a score: (1 + s) / 2."""

DISTANCE_METRIC_CONFIG: dict[str, dict[str, Any]]

class MilvusVectorCapability(BaseVectorCapability):
    """Dense-vector capability on one Milvus collection: "id", the text field,
    "metadata" (JSON) and the vector field, under one IVF_FLAT or HNSW index with
    metric L2, IP or COSINE. Scores: L2 1 / (1 + d), COSINE (1 + s) / 2, IP the
    inner product (at least 0). The collection and its index are made by the
    first write that finds the collection missing, or by ``ensure_index``."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    collection_name: str
    client: AsyncMilvusClient
    dimension: int | None
    distance_metric: str
    vector_field: str
    id_max_length: int
    content_max_length: int

    def __init__(
        self,
        collection_name: str,
        client: AsyncMilvusClient,
        uri: str | None,
        em_invoker: BaseEMInvoker,
        dimension: int | None,
        distance_metric: str = 'L2',
        vector_field: str = 'dense_vector',
        id_max_length: int = 100,
        content_max_length: int = 65535,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
        index_type: str = 'IVF_FLAT',
        index_params: dict[str, Any] | None = None,
        query_field: str = 'content',
    ) -> None:
        """Keep the settings; no server call. ``index_type``, ``index_params`` and
        ``query_field`` are what a collection made on the first write gets. A
        ``dimension`` of None is read from the existing collection at the first operation."""
    async def ensure_index(
        self,
        index_type: str | None = None,
        index_params: dict[str, Any] | None = None,
        query_field: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Under the capability's lock: create the collection when missing (text field
        ``query_field``), then the vector index when the vector field has none, and load
        it. None takes the capability's settings. Failures raise RuntimeError
        "Failed to create index"."""
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Upsert one batch of chunks with their vectors; every pair is checked (Chunk, length)
        before anything is written."""
    def _create_vector_schema(self, query_field: str = 'content') -> Any:
        """The base schema and the FLOAT_VECTOR field of ``dimension``."""
    async def _has_vector_index(self) -> bool:
        """Whether the vector field has an index."""
    def _get_index_params(self, index_type: str, index_params: dict[str, Any] | None) -> dict[str, Any]:
        """Non-empty custom parameters, else INDEX_PARAMS_MAP's entry (an empty dict for others)."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        search_params: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The nearest chunks with their scores, in the engine's order: offset + limit hits
        (limit 10 when unset or 0) are asked for and the page after the offset kept."""
    def _get_default_search_params(self) -> dict[str, Any]:
        """The search parameters of the metric."""
    def _convert_search_results_to_chunks(self, results: Any) -> list[Chunk]:
        """The hits of the first query vector as scored chunks."""
    def _distance_to_similarity(self, distance: float) -> float:
        """The score of a reported distance under the metric."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Rewrite text, merged metadata and vector (the new one, else the stored one) of every
        matching record by partial upserts in batches."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete by the filter, or the selection its options make; nothing without a filter."""
    async def _clear(self, max_iterations: int | None = None, **kwargs: Any) -> None:
        """Delete every record of the collection, in bounded rounds."""
