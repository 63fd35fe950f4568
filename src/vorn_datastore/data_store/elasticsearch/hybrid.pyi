# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Elasticsearch hybrid capability."""

from collections.abc import Mapping
from typing import Any, ClassVar, Final

from vorn_core.schema import Chunk
from vorn_datastore.core import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import BaseHybridCapability, EncryptionCapability, SearchConfig
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator
from vorn_inference.schema import Vector

KNN_NUM_CANDIDATES_MULTIPLIER: Final = 10

class ElasticsearchHybridCapability(ElasticLikeCore, BaseHybridCapability):
    """Hybrid search on one index: boosted match and knn clauses in one bool query.

    Each chunk is one document with its metadata, its content under "text" and
    under every FULLTEXT field, and one vector per VECTOR field; the engine ranks
    hits by the sum of the boosted scores of the clauses they match. Another
    engine's subclass replaces the class attributes and the engine hooks.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    backend_package: ClassVar[str] = 'elasticsearch'
    backend_extra: ClassVar[str] = 'elasticsearch'
    query_translator_cls: ClassVar[type[ElasticLikeQueryTranslator[Any, Any]]] = ...
    _config: list[SearchConfig]

    def __init__(
        self,
        index_name: str,
        client: Any,
        config: list[SearchConfig],
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Search ``index_name`` through ``client`` with the given SearchConfig list.

        Raises:
            ValueError: no configuration, or two VECTOR entries on one field.
        """
    def _get_update_classes(self) -> tuple[type, type, type[Exception]]:
        """(AsyncUpdateByQuery, MatchAll, ConflictError) of the Elasticsearch client."""
    @property
    def fulltext_configs(self) -> list[SearchConfig]:
        """The FULLTEXT entries, in configuration order."""
    @property
    def vector_configs(self) -> list[SearchConfig]:
        """The VECTOR entries, in configuration order."""
    async def create(self, chunks: list[Chunk], batch_size: int | None = None, **kwargs: Any) -> None:
        """Embed every chunk once per VECTOR entry, then index the chunks batch by batch.

        Raises:
            BulkIndexError: documents failed (with the first failure's reason).
        """
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Index one batch with the vectors of ``embeddings_by_id`` (refresh true)."""
    async def _create_from_vector(
        self, chunks: list[Chunk], dense_vectors: dict[str, list[tuple[Chunk, Vector]]] | None, **kwargs: Any
    ) -> None:
        """Index one batch with the given vectors, matched to the chunks by id."""
    async def _retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Embed the query for every VECTOR entry and search by text and vectors."""
    async def _retrieve_by_vector(
        self,
        query: str | None = None,
        dense_vectors: dict[str, Vector] | None = None,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """One hybrid search of the query's match clauses and the vectors' knn clauses."""
    async def update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Update the matching documents; new text is embedded again for every VECTOR field."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Write the values by one update by query; content goes to "text" and every
        FULLTEXT field."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Delete the documents the filters match (no filters: nothing)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index (refresh true; the index stays)."""
    async def _get_chunk_embeddings(self, chunks: list[Chunk]) -> dict[str, list[Vector]]:
        """Per VECTOR field, one vector per chunk (one invoke per field).

        Raises:
            ValueError: a chunk without content, or a VECTOR entry without invoker.
        """
    def _embeddings_from_dense_vectors(
        self, chunks: list[Chunk], dense_vectors: dict[str, list[tuple[Chunk, Vector]]]
    ) -> dict[str, list[Vector]]:
        """Per VECTOR field, the given vectors in chunk order, matched by chunk id.

        Raises:
            ValueError: a VECTOR field missing, or a chunk without a vector.
        """
    def _build_bulk_body(
        self, chunks: list[Chunk], embeddings_by_field: dict[str, list[Vector]]
    ) -> list[dict[str, Any]]:
        """The bulk body: per chunk an index action and its document."""
    def _get_source_text_from_update_values(self, update_values: dict[str, Any]) -> str | None:
        """The text an update embeds: content or text, else a FULLTEXT field's value."""
    async def _enrich_update_values_with_embeddings(self, update_values: dict[str, Any]) -> dict[str, Any]:
        """A copy of the values with every VECTOR field embedded from the new text."""
    def _build_fulltext_should_clauses(self, query: str) -> list[dict[str, Any]]:
        """One boosted match clause per FULLTEXT entry."""
    def _build_vector_should_clauses(self, dense_vectors: dict[str, Vector], limit: int) -> list[dict[str, Any]]:
        """One boosted knn clause per VECTOR entry with a vector: ``limit`` neighbours
        (the end of the requested page) among ten candidates per neighbour."""
    async def _run_hybrid_search(
        self, clauses: list[dict[str, Any]], filters: QueryFilter | None, limit: int, options: QueryOptions | None
    ) -> list[Chunk]:
        """Send the bool query (the filter in filter context and in every knn clause) and
        read the page of chunks, without scores."""

__all__ = [
    "ElasticsearchHybridCapability",
    "KNN_NUM_CANDIDATES_MULTIPLIER",
]
