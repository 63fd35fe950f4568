# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filter and query-option translation shared by the Elasticsearch-like engines."""

from abc import ABC, abstractmethod
import logging
from typing import Any, Generic, Protocol, TypeVar

from vorn_datastore.core import FilterClause, FilterOperator, QueryFilter, QueryOptions

class ElasticLikeSearch(Protocol):
    """What the translator needs of an engine search object: slicing, ``source``,
    ``sort`` and ``query``, each returning a new search object."""
    def __getitem__(self, item: slice) -> Any:
        """The search restricted to a window of hits."""
    def source(self, **kwargs: Any) -> Any:
        """The search returning only the given source fields."""
    def sort(self, *args: Any, **kwargs: Any) -> Any:
        """The search ordered by the given order entries."""
    def query(self, query: Any) -> Any:
        """The search with the query added."""

QueryT = TypeVar("QueryT")
SearchT = TypeVar("SearchT", bound=ElasticLikeSearch)

class ElasticLikeQueryTranslator(Generic[QueryT, SearchT], ABC):
    """Translate filters and query options into an Elasticsearch-like engine's queries.

    Engine subclasses supply the seven query builders (and ``_create_ids_query``
    for filters on the chunk id) on top of their client library; everything
    else (operators, field names, checks and messages) is shared.
    """

    _logger: logging.Logger
    _query_field: str

    def __init__(self, *, query_field: str = 'text') -> None:
        """``query_field`` is the document field that holds a chunk's content (what
        filters on "content" address)."""
    def translate(self, filters: QueryFilter | FilterClause | None) -> QueryT | None:
        """The whole filter as one engine query, or None when there is nothing to filter on.

        Raises:
            ValueError: "Invalid filter structure: ..." for any failure inside.
        """
    def _translate_query_filter(self, query_filter: QueryFilter) -> QueryT | None:
        """One level of the filter tree (None when it is empty)."""
    def _translate_filter_clause(self, clause: FilterClause) -> QueryT:
        """One clause."""
    def _create_comparison_query(self, key: str, value: Any, operator: FilterOperator) -> QueryT:
        """==, !=, >, <, >=, <=."""
    def _create_array_query(self, key: str, value: Any, operator: FilterOperator) -> QueryT:
        """in, nin, any, all, array_contains."""
    def _create_text_contains_query(self, key: str, value: Any) -> QueryT:
        """text_contains: a match query requiring every term."""
    def _get_field_name(self, key: str, value: Any) -> str:
        """The field a term query addresses: key + ".keyword" for a text value."""
    @abstractmethod
    def _create_term_query(self, field: str, value: Any) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_terms_query(self, field: str, values: list[Any]) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_range_query(
        self, field: str, gt: Any = None, gte: Any = None, lt: Any = None, lte: Any = None
    ) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_match_query(self, field: str, value: str, operator: str = 'and') -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_fuzzy_query(self, field: str, value: str) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_exists_query(self, field: str) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    @abstractmethod
    def _create_bool_query(
        self,
        must: list[QueryT] | None = None,
        should: list[QueryT] | None = None,
        must_not: list[QueryT] | None = None,
        filter: list[QueryT] | None = None,
        minimum_should_match: int | None = None,
    ) -> QueryT:
        """Engine builder: implemented by the engine subclass."""
    def _create_ids_query(self, values: list[Any]) -> QueryT:
        """Engine builder of the ids query on _id (filters on the chunk id)."""
    def apply_options(self, search: SearchT, options: QueryOptions | None) -> SearchT:
        """The search with the options' window, source fields and order applied."""
    def apply_filters_and_options(
        self, search: SearchT, filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> SearchT:
        """The search with the translated filter as its query, then the options applied."""

__all__ = [
    "ElasticLikeQueryTranslator",
    "ElasticLikeSearch",
]
