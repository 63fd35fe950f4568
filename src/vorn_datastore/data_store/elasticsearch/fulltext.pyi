# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Elasticsearch full-text capability."""

from collections.abc import Mapping
from enum import StrEnum
from typing import Any, ClassVar

from elasticsearch import AsyncElasticsearch

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store.elasticsearch.query_translator import ElasticsearchQueryTranslator

class SupportedQueryMethods(StrEnum):
    """The strategies of the full-text ``retrieve``."""

    AUTOCOMPLETE = 'autocomplete'
    AUTOSUGGEST = 'autosuggest'
    BM25 = 'bm25'
    BY_FIELD = 'by_field'
    SHINGLES = 'shingles'

QUERY_REQUIRED_STRATEGIES: set[SupportedQueryMethods]

class ElasticsearchFulltextCapability(ElasticLikeCore, BaseFulltextCapability):
    """Full-text capability on one Elasticsearch index: bulk create, by-field retrieval,
    BM25, completion autocomplete, prefix autosuggest, shingles and fuzzy search,
    scripted update, deletes and clear.

    A chunk is the document ``_id`` = id with its content under ``query_field`` and its
    metadata under "metadata".
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    _bm25_query_features: ClassVar[QueryFeatureSupport] = ...
    _query_field: str
    _query_translator: ElasticsearchQueryTranslator

    def __init__(
        self,
        index_name: str,
        client: AsyncElasticsearch,
        query_field: str = 'text',
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Address ``index_name`` through ``client`` (borrowed, never closed); chunk content
        lives in the document field ``query_field``. Sends nothing."""
    async def get_size(self) -> int:
        """The number of documents in the index."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Index one batch by one bulk request (refresh true; other keywords go to the
        request). A document the engine refuses raises BulkIndexError with the first
        reason."""
    async def retrieve(
        self,
        strategy: SupportedQueryMethods = SupportedQueryMethods.BY_FIELD,
        query: str | None = None,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk] | list[str]:
        """Retrieve by ``strategy``: chunks for by_field and bm25, strings for autocomplete,
        autosuggest and shingles. Strategy keywords (``k1``, ``b``, ``extra_body``;
        ``field``, ``size``, ``fuzzy_tolerance``, ``min_prefix_length``, ``filter_query``;
        ``search_fields``, ``autocomplete_field``, ``min_length``, ``max_length``) go to the
        strategy. ``filters`` narrows by_field, bm25, autosuggest and shingles;
        ``options`` applies to by_field and bm25.

        Raises:
            ValueError: no query for a strategy that needs one, ``extra_body`` outside
                bm25, an unknown strategy, unsupported filter operators or options.
        """
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The chunk strategies (by_field, bm25) by the keywords ``strategy`` and ``query``."""
    async def _retrieve_by_field(
        self, filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> list[Chunk]:
        """The documents matching the filter, windowed, projected and ordered by the options."""
    async def _retrieve_bm25(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        k1: float | None = None,
        b: float | None = None,
        extra_body: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """BM25 relevance search over the content field or ``options.search_fields`` (boosts
        kept), with the filter in the query and ``extra_body`` added to the request.

        Raises:
            ValueError: ``k1`` or ``b`` given (index similarity settings), a bad ``extra_body``.
        """
    async def _retrieve_autocomplete(
        self,
        query: str,
        field: str,
        size: int = 20,
        fuzzy_tolerance: int = 1,
        min_prefix_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """Completion suggestions of the completion field ``field`` for the prefix ``query``
        (fuzzy, duplicates skipped); ``filter_query`` gives the completion contexts."""
    async def _retrieve_autosuggest(
        self,
        query: str,
        search_fields: list[str],
        autocomplete_field: str,
        size: int = 20,
        min_length: int = 3,
        filters: QueryFilter | None = None,
    ) -> list[str]:
        """The distinct values of ``autocomplete_field`` among the documents whose
        ``search_fields`` match ``query`` as a prefix, the filter narrowing them."""
    async def _retrieve_shingles(
        self,
        query: str,
        field: str,
        size: int = 20,
        min_length: int = 3,
        max_length: int = 30,
        filters: QueryFilter | None = None,
    ) -> list[str]:
        """The distinct highlighted fragments of ``field`` in the first ``size`` documents
        matching ``query`` by prefix or fuzzily, the filter narrowing them."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int,
        filters: FilterClause | QueryFilter | None,
        options: QueryOptions | None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The documents whose content matches ``query`` within ``max_distance`` edits, the
        filter applied without scoring."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Set the values on every matching document (all of them without a filter) by one
        scripted update by query; "content" addresses the content field."""
    def _get_update_classes(self) -> tuple[type, type, type]:
        """(update-by-query request class, match-all query class, version-conflict error)."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Delete the documents the filter matches (one delete by query, refresh true unless
        given), or, when the options set a limit, exactly the window they select (a search,
        then a delete by those ids). Nothing for neither."""
    async def delete_by_id(self, id_: str | list[str]) -> None:
        """Delete the documents with these ids (no refresh)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every document of the index (refresh true unless given); the index stays."""

__all__ = [
    "ElasticsearchFulltextCapability",
    "SupportedQueryMethods",
    "QUERY_REQUIRED_STRATEGIES",
]
