# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Elasticsearch vector capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from elasticsearch import AsyncElasticsearch
from elasticsearch.helpers import BulkIndexError
from langchain_elasticsearch.vectorstores import AsyncElasticsearchStore, AsyncRetrievalStrategy

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class ElasticsearchVectorCapability(BaseVectorCapability, ElasticLikeCore):
    """Vector capability on one Elasticsearch index, through the LangChain store.

    Each chunk is one document: its content under the query field, its vector
    under the vector field and its metadata under "metadata", with the chunk id as
    the document id. Retrieval is a k-nearest-neighbour search whose chunks carry
    the engine's relevance score and their stored ids.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    vector_store: AsyncElasticsearchStore
    _query_field: str
    _vector_query_field: str

    def __init__(
        self,
        index_name: str,
        client: AsyncElasticsearch,
        em_invoker: BaseEMInvoker,
        query_field: str = 'text',
        vector_query_field: str = 'vector',
        retrieval_strategy: AsyncRetrievalStrategy | None = None,
        distance_strategy: str | None = None,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Work on ``index_name`` through ``client`` (an AsyncElasticsearch, not closed here).

        Raises:
            TypeError: ``client`` or ``retrieval_strategy`` of another type.
        """
    async def ensure_index(
        self,
        mapping: dict[str, Any] | None = None,
        index_settings: dict[str, Any] | None = None,
        dimension: int | None = None,
        distance_strategy: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Create the index unless it exists: with ``mapping``, else the default mapping
        (text, dense_vector of ``dimension`` dimensions, or the length of the embedding
        of "test", with ``distance_strategy`` or cosine, and metadata).

        Raises:
            RuntimeError: "Failed to create Elasticsearch index ..." when creation fails.
        """
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Index one batch of (chunk, vector) pairs: bulk requests of ``bulk_kwargs``
        ``chunk_size`` (500) documents, refreshed unless ``refresh_indices`` is false; a
        missing index is first made with the retrieval strategy's mapping unless
        ``create_index_if_not_exists`` is false.

        Raises:
            BulkIndexError: documents failed (with the first failure's reason).
        """
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The page of nearest chunks (limit, default 10, after offset), best first, with scores."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Set the values on every matching document by one update by query; no filters,
        no update."""
    def _get_update_classes(self) -> tuple[type, type, type[Exception]]:
        """(AsyncUpdateByQuery, MatchAll, ConflictError) of the Elasticsearch client."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Delete the documents the filters match (bounded by the options' limit)."""
    async def delete_by_id(self, id_: str | list[str], **kwargs: Any) -> None:
        """Delete documents by id (one or a list)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index (the index stays)."""
    @staticmethod
    def _first_bulk_error_reason(exc: BulkIndexError) -> str | None:
        """The reason of the first failed item of a BulkIndexError, or None."""

__all__ = [
    "ElasticsearchVectorCapability",
]
