# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filters as PostgreSQL conditions over JSONB paths."""

from collections.abc import Callable, Mapping
from typing import Any

from sqlalchemy import ColumnElement

from vorn_datastore.core import FilterClause, FilterOperator
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator

_OPERATOR_MAP: Mapping[FilterOperator, Callable[[Any, Any], Any]]

class PostgreSQLQueryTranslator(SQLQueryTranslator):
    """The SQL translator for PostgreSQL: a key with a path is read with
    ``jsonb_extract_path_text`` on the column cast to JSONB and compared by the value's
    kind (a number or a boolean with the element read as one where it holds one);
    TEXT_CONTAINS is ILIKE. A key naming no column of the table is refused."""
    def _translate_filter_clause(self, clause: FilterClause) -> ColumnElement[bool] | None:
        """The condition of one clause; None for ANY, ALL and ARRAY_CONTAINS."""
    def _jsonb_path_expr(self, column: ColumnElement[Any], json_path: str) -> ColumnElement[str]:
        """``jsonb_extract_path_text(CAST(column AS JSONB), step, ...)``: the text at the path."""

__all__ = [
    "PostgreSQLQueryTranslator",
]
