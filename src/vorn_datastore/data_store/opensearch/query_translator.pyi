# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filter translation into the OpenSearch query language."""

from typing import Any

from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator, ElasticLikeSearch

OpenSearchSearchT: type[ElasticLikeSearch]

class OpenSearchQueryTranslator(ElasticLikeQueryTranslator[Any, Any]):
    """Translate filters and query options into OpenSearch queries (query objects of
    ``opensearchpy``; ``to_dict()`` gives the JSON the engine receives).

    The rules are the shared Elastic-like translator's; this class makes the queries.
    """
    def __init__(self, *, query_field: str = 'text') -> None:
        """Check that the client library is installed (ImportError naming the installation
        extra otherwise). ``query_field`` is the document field that holds a chunk's
        content: filters on "content" address it."""
    def _create_term_query(self, field: str, value: Any) -> Any:
        """{"term": {field: value}}."""
    def _create_terms_query(self, field: str, values: list[Any]) -> Any:
        """{"terms": {field: values}}."""
    def _create_range_query(self, field: str, gt: Any = None, gte: Any = None, lt: Any = None, lte: Any = None) -> Any:
        """{"range": {field: {...}}} with the bounds that are given, in the order gt, gte, lt, lte."""
    def _create_match_query(self, field: str, value: str, operator: str = 'and') -> Any:
        """{"match": {field: {"query": value, "operator": operator}}}."""
    def _create_fuzzy_query(self, field: str, value: str) -> Any:
        """{"match": {field: {"query": value, "fuzziness": "AUTO"}}}."""
    def _create_exists_query(self, field: str) -> Any:
        """{"exists": {"field": field}}."""
    def _create_ids_query(self, values: list[Any]) -> Any:
        """{"ids": {"values": values}} (filters on the chunk id)."""
    def _create_bool_query(
        self,
        must: list[Any] | None = None,
        should: list[Any] | None = None,
        must_not: list[Any] | None = None,
        filter: list[Any] | None = None,
        minimum_should_match: int | None = None,
    ) -> Any:
        """A bool query of the clause lists that are given and not empty, and
        minimum_should_match when it is not None ({"bool": {}} matches everything)."""

__all__ = [
    "OpenSearchQueryTranslator",
]
