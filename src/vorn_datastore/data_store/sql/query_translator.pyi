# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filters and query options as SQLAlchemy expressions over one table."""

from typing import Any

from sqlalchemy import ColumnElement, Select, Table

from vorn_datastore.core import FilterClause, FilterOperator, QueryFilter, QueryOptions

class SQLQueryTranslator:
    """Filter translator bound to one reflected table.

    A key names a column ("id", "content") or, after the first dot, a path inside a
    JSON column ("metadata.a.b", "metadata.items[0]"). A JSON element is cast by
    the kind of the value it is compared with. A NOT over more than one entry is
    refused; TEXT_CONTAINS escapes "%", "_" and the backslash and declares the
    backslash as the LIKE escape character.
    """

    table: Table

    def __init__(self, table: Table):
        """Bind the translator to ``table``."""
    def translate(self, filters: QueryFilter | None) -> ColumnElement[bool] | None:
        """The condition of the whole filter; None for None, an empty group, or a filter
        none of whose clauses yields a condition."""
    def apply_filters(self, query: Select[Any], filters: QueryFilter | None) -> Select[Any]:
        """The statement with the filter's condition added as WHERE (unchanged without one)."""
    def apply_options(self, query: Select[Any], options: QueryOptions | None) -> Select[Any]:
        """The statement with ORDER BY, LIMIT and OFFSET (an offset of 0 adds none)."""
    def _apply_order_by(self, query: Select[Any], options: QueryOptions) -> Select[Any]:
        """One ORDER BY key per entry of ``options.order``, with direction; a NULL placement
        adds a key ordering NULL first or last before it ("IS NULL", so that every dialect
        agrees)."""
    def _resolve_sort_field(self, field: str) -> ColumnElement[Any]:
        """A column, or a JSON element cast by its leaf key: integer, floating-point or text."""
    def _translate_query_filter(self, query_filter: QueryFilter) -> ColumnElement[bool] | None:
        """The condition of one level (AND, OR or NOT of one entry)."""
    def _translate_filter_clause(self, clause: FilterClause) -> ColumnElement[bool] | None:
        """The condition of one clause; None for ANY, ALL and ARRAY_CONTAINS."""
    @staticmethod
    def _cast_json_value_for_comparison(
        json_value: ColumnElement[Any], value: Any, operator: FilterOperator
    ) -> ColumnElement[Any]:
        """The element as text for TEXT_CONTAINS, else typed by the value: boolean, a number
        (integers too, so that stored fractions compare exactly), or text."""
    @staticmethod
    def _build_json_path_access(column: ColumnElement[Any], json_path: str) -> ColumnElement[Any]:
        """The JSON element at ``json_path`` (one step: indexed by it; else by the tuple of steps)."""
    @staticmethod
    def _is_valid_json_path(json_path: str) -> bool:
        """Non-empty and made only of ASCII letters, digits, '_', '.', '[' and ']'."""
    @staticmethod
    def _escape_like_pattern(value: str) -> str:
        """``value`` with '\\\\', '%' and '_' escaped by a backslash, between two '%'."""

__all__ = [
    "SQLQueryTranslator",
]
