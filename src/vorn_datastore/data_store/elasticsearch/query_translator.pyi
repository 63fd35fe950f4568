# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filter translation into Elasticsearch query DSL."""

from typing import Any

from elasticsearch.dsl.query import Query

from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator, ElasticLikeSearch

ElasticsearchSearchT: type[ElasticLikeSearch]

class ElasticsearchQueryTranslator(ElasticLikeQueryTranslator[Any, Any]):
    """Translate filters and query options into Elasticsearch DSL queries
    (``elasticsearch.dsl`` objects; ``to_dict()`` gives the JSON the engine receives).

    The rules are the shared Elastic-like translator's; this class makes the queries.
    """
    def __init__(self, *, query_field: str = 'text') -> None:
        """Check that the client library is installed (ImportError naming the installation
        extra otherwise). ``query_field`` is the document field that holds a chunk's
        content: filters on "content" address it."""
    def _create_term_query(self, field: str, value: Any) -> Query:
        """{"term": {field: value}}."""
    def _create_terms_query(self, field: str, values: list[Any]) -> Query:
        """{"terms": {field: values}}."""
    def _create_range_query(
        self, field: str, gt: Any = None, gte: Any = None, lt: Any = None, lte: Any = None
    ) -> Query:
        """{"range": {field: {...}}} with the bounds that are given, in the order gt, gte, lt, lte."""
    def _create_match_query(self, field: str, value: str, operator: str = 'and') -> Query:
        """{"match": {field: {"query": value, "operator": operator}}}."""
    def _create_fuzzy_query(self, field: str, value: str) -> Query:
        """{"match": {field: {"query": value, "fuzziness": "AUTO"}}}."""
    def _create_exists_query(self, field: str) -> Query:
        """{"exists": {"field": field}}."""
    def _create_ids_query(self, values: list[Any]) -> Query:
        """{"ids": {"values": values}} (filters on the chunk id)."""
    def _create_bool_query(
        self,
        must: list[Any] | None = None,
        should: list[Any] | None = None,
        must_not: list[Any] | None = None,
        filter: list[Any] | None = None,
        minimum_should_match: int | None = None,
    ) -> Query:
        """A bool query of the clause lists that are given and not empty, and
        minimum_should_match when it is not None ({"bool": {}} matches everything)."""

__all__ = [
    "ElasticsearchQueryTranslator",
]
