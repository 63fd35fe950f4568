# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The OpenSearch vector capability."""

from collections.abc import Mapping
from enum import StrEnum
from typing import Any, ClassVar

from langchain_community.vectorstores import OpenSearchVectorSearch
from opensearchpy import AsyncOpenSearch

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store.opensearch.query_translator import OpenSearchQueryTranslator
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class OpenSearchVectorEngine(StrEnum):
    """Supported OpenSearch k-NN vector engines."""

    FAISS = 'faiss'
    LUCENE = 'lucene'
    NMSLIB = 'nmslib'

class OpenSearchVectorCapability(BaseVectorCapability, ElasticLikeCore):
    """Vector capability on one OpenSearch k-NN index.

    Writes and similarity searches go through the LangChain OpenSearch wrapper, which
    opens its own connection (from ``opensearch_url``, else a URL and credentials
    derived from ``client``); index creation, updates, deletes and clears use
    ``client``. Documents hold the content under the query field, the vector under
    the vector field and the metadata under "metadata".
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    vector_store: OpenSearchVectorSearch
    _query_field: str
    _vector_query_field: str
    _distance_strategy: str
    _engine: OpenSearchVectorEngine
    _query_translator: OpenSearchQueryTranslator

    def __init__(
        self,
        index_name: str,
        em_invoker: BaseEMInvoker,
        client: AsyncOpenSearch,
        opensearch_url: str | None = None,
        query_field: str = 'text',
        vector_query_field: str = 'vector',
        retrieval_strategy: Any = None,
        distance_strategy: str | None = None,
        engine: OpenSearchVectorEngine | str = OpenSearchVectorEngine.LUCENE,
        connection_params: dict[str, Any] | None = None,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Work on ``index_name``; ``retrieval_strategy`` is accepted and ignored.

        Raises:
            ValueError: no URL given and the client lists no hosts; an unknown engine.
            TypeError: a connection parameter named like a wrapper argument.
        """
    async def ensure_index(
        self,
        mapping: dict[str, Any] | None = None,
        index_settings: dict[str, Any] | None = None,
        dimension: int | None = None,
        distance_strategy: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Create the k-NN index unless it exists: with ``mapping``, else the default
        mapping (text, an HNSW knn_vector of ``dimension`` dimensions or the length of the
        embedding of "test", and metadata); settings completed with index.knn true.

        Raises:
            ValueError: the dimension could not be inferred.
            RuntimeError: "Failed to create OpenSearch index ..." when creation fails.
        """
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Index one batch of (chunk, vector) pairs through the wrapper (one call)."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The page of nearest chunks (limit, default 10, after offset), best first, with
        scores and their stored ids."""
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
        """(AsyncUpdateByQuery, MatchAll, ConflictError) of the OpenSearch client."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Delete the documents the filters match (bounded by the options' limit)."""
    async def delete_by_id(self, id: str | list[str], **kwargs: Any) -> None:
        """Delete documents by id (one or a list)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index (the index stays)."""
    def _build_opensearch_url(self, client: AsyncOpenSearch, opensearch_url: str | None) -> str:
        """The wrapper's URL: the given one, else http(s)://host:port of the client's first host.

        Raises:
            ValueError: no URL and the client's transport has no hosts.
        """
    def _build_connection_params(
        self, client: AsyncOpenSearch, opensearch_url: str, user_params: dict[str, Any] | None = None
    ) -> dict[str, Any]:
        """The wrapper's connection parameters: the client's credentials, TLS switches for
        an https URL, then the caller's parameters."""

__all__ = [
    "OpenSearchVectorCapability",
    "OpenSearchVectorEngine",
]
