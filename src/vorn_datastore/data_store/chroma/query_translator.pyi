# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Translation of filters into the id, where and where-document parts of a Chroma request."""

from typing import Any

from vorn_datastore.core import FilterClause, FilterCondition, FilterOperator, QueryFilter
from vorn_datastore.data_store.chroma.query import ChromaQueryComponents

class FilterSeparationResult:
    """A filter group split into the three parts of a Chroma request: the ids its id
    clauses admit (None without id clauses, an empty list when none is admitted),
    its content filters, its metadata filters, and its condition."""

    id_values: list[str] | None
    document_filters: list[FilterClause | QueryFilter]
    metadata_filters: list[FilterClause | QueryFilter]
    condition: FilterCondition

    def __init__(
        self,
        id_values: list[str] | None,
        document_filters: list[FilterClause | QueryFilter],
        metadata_filters: list[FilterClause | QueryFilter],
        condition: FilterCondition,
    ) -> None:
        """Keep the four fields as given."""
    def __eq__(self, other: object) -> bool:
        """Equal fields."""
    def __repr__(self) -> str:
        """The record with its fields."""

class ChromaQueryTranslator:
    """Turns a ``QueryFilter`` into ``ChromaQueryComponents``: an id list from the
    clauses on "id", a where-document filter from the clauses on "content", and a
    where filter from every other clause. Keeps no state; one instance serves any
    number of callers."""
    def translate(self, filters: QueryFilter | None = None) -> ChromaQueryComponents:
        """The three request parts of ``filters`` (all None for None or a group without
        entries). Refusals (not-implemented, value and type errors) come before any part is
        built."""
    def _separate_filters(self, filters: QueryFilter) -> FilterSeparationResult:
        """Split a group into id values, content filters and metadata filters."""
    def _process_id_clause(
        self, clause: FilterClause, current_ids: list[str] | None, condition: FilterCondition
    ) -> list[str] | None:
        """The ids so far combined with the clause's ids."""
    def _process_content_clause(self, clause: FilterClause) -> FilterClause:
        """The clause itself; only TEXT_CONTAINS is accepted on content."""
    def _extract_id_values_from_clause(self, clause: FilterClause) -> list[str] | None:
        """The ids an EQ or IN clause on "id" names, as text."""
    def _merge_id_values(
        self, current_ids: list[str] | None, new_ids: list[str] | None, condition: FilterCondition
    ) -> list[str] | None:
        """Two id lists combined: the intersection under AND, the union under OR."""
    def _extract_nested_document_filters(
        self, nested_result: FilterSeparationResult, nested_filter: QueryFilter
    ) -> list[FilterClause | QueryFilter]:
        """A nested group's content filters as they join the enclosing group's."""
    def _extract_nested_metadata_filters(
        self, nested_result: FilterSeparationResult, nested_filter: QueryFilter
    ) -> list[QueryFilter]:
        """A nested group's metadata filters as one group with its condition (or nothing)."""
    def _translate_metadata_filter(self, query_filter: QueryFilter | None) -> dict[str, Any] | None:
        """The where filter of a group of metadata filters."""
    def _translate_metadata_clause(self, clause: FilterClause) -> dict[str, Any]:
        """The where leaf of one metadata clause."""
    def _translate_comparison_operator(self, key: str, value: Any, operator: FilterOperator) -> dict[str, Any]:
        """An equality or comparison leaf (date-time texts become epoch seconds in ranges)."""
    def _translate_array_operator(self, key: str, value: Any, operator: FilterOperator) -> dict[str, Any]:
        """An IN or NIN leaf."""
    def _translate_not_clause(self, clause: FilterClause) -> dict[str, Any]:
        """A negated clause as the leaf of its inverse operator."""
    def _strip_metadata_prefix(self, key: str) -> str:
        """The key without one leading "metadata."."""
    def _translate_content_filter(
        self, filters: list[FilterClause | QueryFilter], condition: FilterCondition
    ) -> dict[str, Any] | None:
        """The where-document filter of a list of content filters."""
    def _translate_content_clause(self, clause: FilterClause) -> dict[str, Any]:
        """A substring leaf."""
    def _translate_content_query_filter(self, query_filter: QueryFilter) -> dict[str, Any]:
        """A negated substring leaf from a NOT group of one clause."""
    def _combine_where_document_filters(
        self, translated_filters: list[dict[str, Any]], condition: FilterCondition
    ) -> dict[str, Any]:
        """One leaf as it is; several under "$and" or "$or"."""

__all__ = [
    "ChromaQueryTranslator",
    "FilterSeparationResult",
]
