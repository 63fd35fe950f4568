# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The shared core of the Elasticsearch-like engines' capabilities."""

from collections.abc import Awaitable, Callable
import logging
from typing import Any, Final

from vorn_core.schema import Chunk
from vorn_core.utils import RetryConfig
from vorn_datastore.core import QueryFilter, QueryOptions

RESERVED_EXTRA_BODY_KEYS: frozenset[str]
EXTRA_BODY_TYPE_ERROR: Final = 'extra_body must be a dictionary of Elasticsearch/OpenSearch search body keys.'

class ElasticLikeCore:
    """Shared core of the Elasticsearch and OpenSearch capabilities, on one index.

    Engine-specific classes and functions (update classes, delete and search
    functions, the query translator) are handed in by the capability built on it.
    """

    index_name: str
    client: Any
    _logger: logging.Logger
    _query_translator: Any

    def __init__(self, index_name: str, client: Any) -> None:
        """Address ``index_name`` through the asynchronous engine ``client``."""
    def _get_update_classes(self) -> tuple[type, type, type[Exception]]:
        """The engine's (update-by-query request class, match-all query class,
        version-conflict error class); provided by each engine capability."""
    async def check_index_exists(self) -> bool:
        """Whether the index exists."""
    async def get_index_count(self) -> int:
        """The number of documents in the index."""
    async def get_index_count_with_filters(self, query: dict[str, Any] | None = None) -> int:
        """The number of documents matching the query DSL ``query`` (all for None or {})."""
    def create_chunks_from_hits(self, hits: list[Any], query_field: str = 'text') -> list[Chunk]:
        """Chunks from search hits: id from _id, content from ``query_field``, metadata copied."""
    @staticmethod
    def extract_response_suggestions(response: dict[str, Any] | None, suggestion_key: str) -> list[str]:
        """The option texts of the first suggestion entry."""
    @staticmethod
    def extract_aggregation_buckets(response: dict[str, Any] | None, aggregation_name: str) -> list[Any]:
        """The bucket keys of an aggregation, in order."""
    @staticmethod
    def extract_highlighted_text(response: dict[str, Any] | None, field: str) -> list[str]:
        """The distinct highlighted snippets of ``field`` (no defined order)."""
    def validate_bm25_parameters(self, k1: float | None, b: float | None) -> bool:
        """Whether k1 (> 0) and b (0.0 to 1.0) are valid; logs the first failure."""
    def prepare_update_values(self, update_values: dict[str, Any], query_field: str) -> dict[str, Any]:
        """Move the chunk text to "content" (in place); returns the same dictionary."""
    async def _update_chunks(
        self,
        query_field: str,
        update_values: dict[str, Any],
        translator: Any,
        filters: QueryFilter | None = None,
        **kwargs: Any,
    ) -> None:
        """Update the matching documents by one scripted update by query."""
    async def _delete_chunks(
        self,
        delete_by_query_func: Callable[..., Awaitable[Any]],
        filters: QueryFilter | None = None,
        options: QueryOptions | None = None,
        create_search_func: Callable[..., Any] | None = None,
        delete_by_id_func: Callable[..., Awaitable[Any]] | None = None,
        **kwargs: Any,
    ) -> Any:
        """Delete by filter, or the ids of the search bounded by ``options`` (a limit)."""
    async def _clear_chunks(self, delete_by_query_func_method: Callable[..., Awaitable[Any]], **kwargs: Any) -> None:
        """Delete every document of the index (refresh true unless given); keeps the index."""
    def validate_query_length(self, query: str | None, min_length: int = 0, max_length: int | None = None) -> bool:
        """Whether the trimmed query's length lies within the limits; logs a failure."""
    def _get_api_exceptions(self) -> tuple[type[Exception], ...]:
        """The API error classes of the installed client libraries."""
    async def safe_execute(self, search: Any) -> Any:
        """Run a search: its response, or None when the index does not exist.

        Every other engine error is logged and raised.
        """
    async def _update_by_query(
        self,
        update_values: dict[str, Any],
        translator: Any,
        filters: QueryFilter | None,
        async_update_by_query_cls: type,
        match_all_cls: type,
        conflict_error_cls: type[Exception],
        retry_config: RetryConfig | None = None,
        **kwargs: Any,
    ) -> None:
        """Set the given fields on every matching document by one painless update by query,
        retried on version conflicts, then refresh the index.

        Raises:
            ValueError: a field path other than dotted letters, digits and underscores.
            RuntimeError: the engine reported failures (after the refresh).
        """
    @staticmethod
    def _build_bm25_params(k1: float | None, b: float | None) -> dict[str, float]:
        """{"k1": k1, "b": b}, each only when given."""
    def _build_bm25_match_query(
        self,
        query: str,
        search_fields: list[str],
        k1: float | None,
        b: float | None,
        match_cls: Any,
        multi_match_cls: Any,
    ) -> Any:
        """A match query for one plain field, else a multi_match query.

        Raises:
            ValueError: k1 or b given (they are index similarity settings).
        """
    @staticmethod
    def apply_search_extra_body(search: Any, extra_body: dict[str, Any] | None = None) -> Any:
        """The search with the extra top-level body keys added.

        Raises:
            ValueError: not a dictionary, or a reserved key (those the search sets
                itself, and those that add matches or run scripts).
        """
    @staticmethod
    def _calculate_fetch_k(k: int) -> int:
        """The number of candidates: ``k``, and at least DEFAULT_FETCH_K."""

__all__ = [
    "ElasticLikeCore",
    "RESERVED_EXTRA_BODY_KEYS",
    "EXTRA_BODY_TYPE_ERROR",
]
