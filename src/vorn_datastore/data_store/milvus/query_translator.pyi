# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Translation of the filter model into Milvus boolean expressions."""

from typing import Any, ClassVar

from vorn_datastore.core import FilterClause, FilterCondition, FilterOperator, QueryFilter

class MilvusQueryTranslator:
    """Stateless translator from a ``QueryFilter`` to the text of a Milvus boolean
    expression. Keys address "id", "content", another top-level field (a plain
    name) or a path in the JSON field "metadata" (``metadata.a.b`` is
    ``metadata["a"]["b"]``); any other key is refused, as is a value outside
    null, booleans, numbers, texts and lists of them."""

    METADATA_PREFIX: ClassVar[str] = 'metadata.'
    MIN_METADATA_PARTS: ClassVar[int] = 2

    def translate(self, filters: QueryFilter | None = None) -> str | None:
        """The expression of the filter: None when there is no filter or it holds no entry;
        the empty text when only empty groups remain."""
    def _translate_query_filter(self, query_filter: QueryFilter) -> str:
        """The text of one group (empty when no entry survives)."""
    def _translate_filter_items(self, filter_items: list[QueryFilter | FilterClause]) -> list[str]:
        """The non-empty texts of the items, in order."""
    def _handle_single_filter(self, expr: str, condition: FilterCondition) -> str:
        """One surviving item: negated under NOT, else unchanged."""
    def _combine_filters(self, translated_filters: list[str], condition: FilterCondition) -> str:
        """Two or more texts, each bracketed and joined by " and " or " or ", the whole bracketed."""
    def _translate_filter_clause(self, clause: FilterClause) -> str:
        """The fragment of one clause."""
    def _translate_equality_operator(self, field_path: str, value: Any, operator: str) -> str:
        """``path == literal`` or ``path != literal``."""
    def _translate_comparison_operator(self, field_path: str, value: Any, operator: FilterOperator) -> str:
        """``path > literal`` and the other bounds."""
    def _translate_list_operator(self, field_path: str, value: Any, operator: FilterOperator) -> str:
        """``path in [...]`` or ``path not in [...]``."""
    def _translate_text_contains(self, field_path: str, value: Any) -> str:
        """``path like "%text%"``, with "%" and "_" of the text matched as themselves."""
    def _format_field_path(self, key: str) -> str:
        """The expression path of a filter key."""
    def _escape_field_name(self, field_name: str) -> str:
        """Backslashes doubled, then double quotes escaped."""
    def _format_value(self, value: Any) -> str:
        """The literal of a value."""
    def _escape_string_value(self, value: str, quote: bool = False) -> str:
        """The escaped text, in double quotes when ``quote``."""

__all__ = [
    "MilvusQueryTranslator",
]
