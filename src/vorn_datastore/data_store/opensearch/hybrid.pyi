# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The OpenSearch hybrid capability."""

from typing import Any, ClassVar

from opensearchpy import AsyncOpenSearch

from vorn_core.schema import Chunk
from vorn_datastore.core import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability, SearchConfig
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.elasticsearch import ElasticsearchHybridCapability
from vorn_datastore.data_store.opensearch.query_translator import OpenSearchQueryTranslator
from vorn_inference.schema import Vector

class OpenSearchHybridCapability(ElasticsearchHybridCapability):
    """OpenSearch hybrid capability backed by BM25 and k-NN search.

    One search request whose bool query holds a boosted match clause per FULLTEXT
    entry and a boosted k-NN clause per VECTOR entry; the engine ranks by the sum.
    Construction, documents, creation and updates are the Elasticsearch capability's.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    backend_package: ClassVar[str] = 'opensearchpy'
    backend_extra: ClassVar[str] = 'opensearch'
    query_translator_cls: ClassVar[type[OpenSearchQueryTranslator]] = ...

    def __init__(
        self,
        index_name: str,
        client: AsyncOpenSearch,
        config: list[SearchConfig],
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Search ``index_name`` through ``client`` (an AsyncOpenSearch) with the given
        SearchConfig list."""
    def _build_vector_should_clauses(self, dense_vectors: dict[str, Vector], limit: int) -> list[dict[str, Any]]:
        """One boosted k-NN clause per VECTOR entry with a vector, asking ``limit``
        neighbours (the end of the requested page)."""
    async def _run_hybrid_search(
        self,
        should_clauses: list[dict[str, Any]],
        filters: QueryFilter | None,
        limit: int,
        options: QueryOptions | None,
    ) -> list[Chunk]:
        """Send the raw bool query (the filter in filter context and in every k-NN clause)
        and read the page of chunks, without scores. A missing index answers [];
        other engine errors are logged and raised."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Delete the documents the filters match (no filters: nothing)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index (refresh true unless given)."""
    def _get_update_classes(self) -> tuple[type, type, type[Exception]]:
        """(AsyncUpdateByQuery, MatchAll, ConflictError) of the OpenSearch client."""

__all__ = [
    "OpenSearchHybridCapability",
]
