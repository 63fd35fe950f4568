# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The stand-alone vector store on an Elasticsearch index."""

from datetime import datetime
from logging import Logger
from typing import Any, Final

from elasticsearch import AsyncElasticsearch
from langchain_core.embeddings import Embeddings
from langchain_elasticsearch.vectorstores import AsyncElasticsearchStore, AsyncRetrievalStrategy

from vorn_core.schema import Chunk
from vorn_datastore.vector_data_store.mixin.cache_compatible_mixin import CacheCompatibleMixin
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore
from vorn_inference.em_invoker import BaseEMInvoker

DEFAULT_FETCH_K: Final = 50
"""Candidates a similarity search fetches by default (50)."""

class ElasticsearchVectorDataStore(BaseVectorDataStore, CacheCompatibleMixin):
    """A stand-alone vector store on one Elasticsearch index, through LangChain's async
    Elasticsearch wrapper, and cache storage for VectorCache: each chunk and each cache
    entry is one document (text, vector, metadata). Keyword search (BM25) and three
    type-ahead searches go straight through the wrapper's client. ``query_by_id`` is
    not offered."""

    _embedding: BaseEMInvoker | Embeddings | None
    index_name: str
    vector_store: AsyncElasticsearchStore
    logger: Logger

    def __init__(
        self,
        index_name: str,
        embedding: BaseEMInvoker | Embeddings | None = None,
        connection: AsyncElasticsearch | None = None,
        url: str | None = None,
        cloud_id: str | None = None,
        user: str | None = None,
        api_key: str | None = None,
        password: str | None = None,
        vector_query_field: str = 'vector',
        query_field: str = 'text',
        distance_strategy: str | None = None,
        strategy: AsyncRetrievalStrategy | None = None,
        request_timeout: int = 60,
    ) -> None:
        """A store on the index ``index_name``: through the client ``connection`` when
        given, else one the wrapper makes from ``url`` or ``cloud_id`` and the
        credentials. An embedding-model invoker is adapted for the wrapper.

        Raises:
            TypeError: ``embedding``, ``connection`` or ``strategy`` of a foreign type.
        """
    async def get_size(self) -> int:
        """The number of documents of the index (cache entries too)."""
    async def query(self, query: str, top_k: int = 10, retrieval_params: dict[str, Any] | None = None) -> list[Chunk]:
        """The nearest chunks for the query text, with the engine's scores and stored ids;
        ``retrieval_params`` may hold "size", "fetch_k", "filter", "custom_query" and
        "doc_builder"."""
    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """Not offered: NotImplementedError."""
    async def bm25_query(
        self,
        query: str,
        top_k: int = 10,
        search_fields: list[str] | None = None,
        filter: dict[str, Any] | list[dict[str, Any]] | None = None,
        metadata: dict[str, Any] | None = None,
        k1: float | None = None,
        b: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Keyword (BM25) search of ``search_fields`` (default: the text field), at most
        ``top_k`` chunks without scores. ``filter`` is a flat metadata mapping, one
        query-DSL clause or a list of clauses. ``filters``, ``size`` and ``metadata``
        are deprecated aliases. A failing search gives [] and an error line.

        Raises:
            ValueError: ``k1`` or ``b`` given (similarity settings of the index).
        """
    def _is_raw_dsl_filter(self, filter_value: dict[str, Any]) -> bool:
        """Whether the mapping is one query-DSL clause (one member named after a query)."""
    def _get_supported_query_dsl_keys(self) -> set[str]:
        """The query names of the client library's query DSL."""
    async def _normalize_bm25_filter(self, filter_value: Any) -> list[dict[str, Any]] | None:
        """The filter clauses of a BM25 filter (None for none or an unsupported type)."""
    def _normalize_bm25_query_inputs(
        self,
        top_k: int,
        filter: dict[str, Any] | list[dict[str, Any]] | None,
        metadata: dict[str, Any] | None,
        kwargs: dict[str, Any],
    ) -> tuple[int, Any]:
        """(top_k, filter) with the aliases of ``kwargs`` (taken out of it) folded in."""
    async def autocomplete(
        self,
        query: str,
        field: str,
        size: int = 20,
        fuzzy_tolerance: int = 1,
        min_prefix_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """Completion suggestions for the prefix ``query`` from the completion field
        ``field`` (``filter_query``: its contexts); [] and an error line on failure."""
    async def autosuggest(
        self,
        query: str,
        search_fields: list[str],
        autocomplete_field: str,
        size: int = 20,
        min_length: int = 3,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """The distinct ``autocomplete_field`` values of the documents matching ``query``
        as you type; [] for a query shorter than ``min_length`` or on failure."""
    async def shingles(
        self,
        query: str,
        field: str,
        size: int = 20,
        min_length: int = 3,
        max_length: int = 30,
        filter_query: dict[str, Any] | None = None,
    ) -> list[str]:
        """The distinct highlighted snippets of ``field`` matching ``query`` by prefix or
        fuzzily; [] outside the length bounds or on failure."""
    async def add_chunks(self, chunk: Chunk | list[Chunk], **kwargs: Any) -> list[str]:
        """Add one chunk or a list through the wrapper (one call); their ids."""
    async def add_embeddings(
        self,
        text_embeddings: list[tuple[str, list[float]]],
        metadatas: list[dict[str, Any]] | None = None,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Add texts with their embeddings through the wrapper; their ids."""
    async def delete_chunks(self, query: dict[str, Any], **kwargs: Any) -> None:
        """Delete the documents the engine query ``query`` selects (a delete-by-query)."""
    async def delete_chunks_by_ids(self, ids: str | list[str], **kwargs: Any) -> None:
        """Delete the chunks with the given id or ids through the wrapper."""
    async def _prepare_search_params(
        self, top_k: int, retrieval_params: dict[str, Any] | None = None
    ) -> dict[str, Any]:
        """The k-nearest-neighbour parameters: k, filter, num_candidates, custom_query,
        doc_builder."""
    async def _store_cache(self, key: str, value: str, metadata: dict[str, Any] | None = None) -> None:
        """Add one document: the key as its text, the metadata as given."""
    async def _search_cache_by_query(self, search_query: dict[str, Any]) -> Any:
        """The cached value of the best hit of the search, or None."""
    async def _create_metadata_filter(self, metadata: dict[str, Any] | None = None) -> list[dict[str, Any]] | None:
        """One term (terms for a list) clause per member of ``metadata``; None for none."""
    async def exact_match(self, key: str, metadata: dict[str, Any] | None = None) -> Any:
        """The value of the best entry stored under exactly ``key`` that passes the ``metadata``
        filter, or None."""
    async def fuzzy_match(self, key: str, max_distance: int = 2, metadata: dict[str, Any] | None = None) -> Any:
        """The value of the best entry whose key matches ``key`` within ``max_distance`` edits
        and passes the ``metadata`` filter, or None."""
    async def semantic_match(
        self, key: str, min_similarity: float = 0.8, metadata: dict[str, Any] | None = None
    ) -> Any:
        """The value of the nearest entry when its score reaches ``min_similarity``, or None."""
    async def delete_expired_entries(self, now: datetime, max_size: int = 10000) -> None:
        """Delete at most ``max_size`` entries whose ``expire_at`` lies before ``now``."""
    async def delete_least_frequently_used_entries(self, num_entries: int) -> None:
        """Delete the ``num_entries`` entries with the lowest ``access_count`` (the earliest
        created first among equals).

        Raises:
            ValueError: ``num_entries`` is not above 0.
        """
    async def delete_least_recently_used_entries(self, num_entries: int) -> None:
        """Delete the ``num_entries`` entries with the oldest ``last_used_at`` (the earliest
        created first among equals).

        Raises:
            ValueError: ``num_entries`` is not above 0.
        """
    async def delete_entries_by_key(self, key: str | list[str], metadata: dict[str, Any] | None = None) -> None:
        """Delete the entries stored under ``key`` (or one of the listed keys) that pass the
        ``metadata`` filter (nothing when the index does not exist yet)."""
    async def clear(self) -> None:
        """Delete every document of the index (nothing when it does not exist yet); the
        store stays usable."""
    async def query_by_field(
        self, retrieval_params: dict[str, Any], limit: int | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The chunks the engine query in ``retrieval_params["filter"]`` selects (match-all
        without one), with their ids and no scores; at most ``limit`` (default 10)."""
    async def query_by_vector(
        self,
        vector: list[float],
        top_k: int = 10,
        min_similarity: float = 0.8,
        retrieval_params: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """The first ``top_k`` nearest chunks of ``vector`` scoring at least ``min_similarity``."""
