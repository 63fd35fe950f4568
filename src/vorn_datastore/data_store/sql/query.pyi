# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Statement routines of the SQL back end and its read-only raw SQL path."""

from collections.abc import Mapping
from re import Pattern
from typing import Any

from pandas import DataFrame
from sqlalchemy import Table
from sqlalchemy.engine import Row
from sqlalchemy.ext.asyncio import AsyncSession

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter
from vorn_datastore.data_store.sql.constants import SQL_COLUMNS as SQL_COLUMNS
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator as SQLQueryTranslator

DEFAULT_RAW_QUERY_MAX_ROWS: int
RAW_QUERY_FETCH_CHUNK_SIZE: int
READ_ONLY_SQL_KEYWORDS: frozenset[str]
SQL_FIRST_KEYWORD_PATTERN: Pattern[str]
SQL_IGNORED_TEXT_PATTERNS: tuple[Pattern[str], ...]
SQL_LEADING_COMMENT_PATTERN: Pattern[str]
SQL_NON_READ_ONLY_KEYWORD_PATTERN: Pattern[str]
SQL_STATEMENT_SEPARATOR: str

def row_to_chunk(row: Row[Any]) -> Chunk:
    """The chunk of one row of the chunk table: "id" and "content" (the empty text when the
    row lacks them) and "metadata" (NULL or text that is not JSON give {}; JSON text is
    decoded; another value is taken as it is). The score is not set."""

async def execute_select(
    session: AsyncSession, table: Table, filters: QueryFilter | None, translator: SQLQueryTranslator | None = None
) -> list[Row[Any]]:
    """Every row of ``table`` that the filter selects, unordered."""

async def execute_update(
    session: AsyncSession, table: Table, update_values: Mapping[str, Any], rows: list[Any]
) -> None:
    """One UPDATE of the given rows, found again by the first primary-key column."""

async def execute_delete(session: AsyncSession, table: Table, rows: list[Any]) -> None:
    """One DELETE of the given rows, found again by the first primary-key column."""

async def execute_update_with_filters(
    session: AsyncSession,
    table: Table,
    update_values: Mapping[str, Any],
    filters: QueryFilter | None,
    translator: SQLQueryTranslator | None = None,
) -> None:
    """One UPDATE whose WHERE is the filter's condition. A filter that yields no condition
    sends nothing (and logs the no-op line): it never updates every row."""

async def execute_delete_with_filters(
    session: AsyncSession, table: Table, filters: QueryFilter | None, translator: SQLQueryTranslator | None = None
) -> None:
    """One DELETE whose WHERE is the filter's condition. A filter that yields no condition
    sends nothing (and logs the no-op line): it never deletes every row."""

def _get_primary_key_name(table: Table) -> str:
    """The first column of the table's primary key (ValueError when it has none)."""

def _extract_primary_key_values(rows: list[Any], primary_key_name: str) -> list[Any]:
    """Each row's key value (its mapping first, then its attribute), skipping None."""

def validate_raw_sql_query(query: str) -> None:
    """Refuse (ValueError) a text that is blank, does not begin with SELECT, WITH or EXPLAIN,
    holds more than one statement, or holds a data-changing keyword or INTO outside
    comments, quoted literals, quoted identifiers and dollar-quoted bodies."""

def _get_first_sql_keyword(query: str) -> str:
    """The first keyword after leading whitespace and comments, upper-cased ('' when none)."""

def _has_multiple_sql_statements(query: str) -> bool:
    """Whether a separator outside ignored regions is followed by more text."""

def _has_non_read_only_sql_keyword(query: str) -> bool:
    """Whether a data-changing keyword stands outside ignored regions."""

def _remove_sql_comments_and_strings(query: str) -> str:
    """The text with every comment, literal, quoted identifier and dollar-quoted body
    replaced by one space."""

def _get_raw_query_fetch_size(max_rows: int | None, current_rows: int) -> int:
    """Rows to ask for next: 1000, or fewer so that at most max_rows + 1 are ever taken."""

async def execute_raw_query(
    session: AsyncSession, query: str, params: dict[str, Any] | None = None, max_rows: int | None = 10000
) -> DataFrame:
    """Screen ``query``, run it with ``params`` in a read-only transaction (a savepoint inside
    an open transaction) that is always rolled back, and return its rows as a DataFrame
    (duplicate column names kept). More than ``max_rows`` rows raise ValueError; database
    errors raise RuntimeError "SQL database query failed: ..."."""
