# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Constants of the SQL back end."""

from re import Pattern

from vorn_datastore.core import FilterOperator
from vorn_datastore.core.filters import QueryOptionFeature

class SQL_COLUMNS:
    """Column names of the chunk table."""

    ID: str = 'id'
    CONTENT: str = 'content'
    METADATA: str = 'metadata'

DEFAULT_RAW_QUERY_MAX_ROWS: int
RAW_QUERY_FETCH_CHUNK_SIZE: int
READ_ONLY_SQL_KEYWORDS: frozenset[str]
NON_READ_ONLY_SQL_KEYWORDS: frozenset[str]
SQL_STATEMENT_SEPARATOR: str
SQL_FIRST_KEYWORD_PATTERN: Pattern[str]
SQL_NON_READ_ONLY_KEYWORD_PATTERN: Pattern[str]
SQL_IGNORED_TEXT_PATTERNS: tuple[Pattern[str], ...]
SQL_LEADING_COMMENT_PATTERN: Pattern[str]
SQL_FULLTEXT_FILTER_OPERATORS: frozenset[FilterOperator]
SQL_FULLTEXT_QUERY_OPTIONS: frozenset[QueryOptionFeature]

__all__ = [
    "SQL_COLUMNS",
    "DEFAULT_RAW_QUERY_MAX_ROWS",
    "RAW_QUERY_FETCH_CHUNK_SIZE",
    "READ_ONLY_SQL_KEYWORDS",
    "NON_READ_ONLY_SQL_KEYWORDS",
    "SQL_STATEMENT_SEPARATOR",
    "SQL_FIRST_KEYWORD_PATTERN",
    "SQL_NON_READ_ONLY_KEYWORD_PATTERN",
    "SQL_IGNORED_TEXT_PATTERNS",
    "SQL_LEADING_COMMENT_PATTERN",
    "SQL_FULLTEXT_FILTER_OPERATORS",
    "SQL_FULLTEXT_QUERY_OPTIONS",
]
