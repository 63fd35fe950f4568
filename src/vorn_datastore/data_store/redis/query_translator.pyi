# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filters into the search module's query text for the Redis back end."""

from collections.abc import Callable
from re import Pattern
from typing import Any

from vorn_datastore.core import FilterClause, FilterOperator, QueryFilter

REDIS_SPECIAL_CHARS: str
REDIS_SPECIAL_CHARS_PATTERN: Pattern[str]

class RedisQueryTranslator:
    """Turns a ``QueryFilter`` into the search module's query text.

    The clause syntax follows each field's configured type: NUMERIC fields take
    ranges, TAG fields braces with ``|`` alternatives, TEXT fields (and fields
    without a configuration) the words of the value. Filter keys must be plain
    dotted names (letters, digits, underscores).
    """
    def __init__(self, get_filterable_fields: Callable[[], list[dict[str, Any]]]) -> None:
        """Keep ``get_filterable_fields``, called for the current field configurations on
        every translation. ``_index_name`` starts as None; a capability sets it to its
        index's name, and translations then refuse (ValueError naming the key) a
        'metadata.' key that has no field configuration."""
    def translate(self, filters: QueryFilter | None) -> str | None:
        """The query text of ``filters``; None for no filter or an empty one.

        Raises:
            TypeError: a value of the wrong kind for its operator or field.
            ValueError: an operator the field type cannot take, a key that is not a plain
                dotted name, a None value, or NOT over other than one filter.
            NotImplementedError: EXISTS or FUZZY.
        """
    def _translate_query_filter(self, query_filter: QueryFilter) -> str:
        """The walk over a filter: AND joins by spaces, OR by ' | ', NOT is -(..)."""
    def _translate_filter_clause(self, clause: FilterClause) -> str:
        """The query text of one clause."""
    def _create_comparison_query(self, key: str, value: Any, operator: FilterOperator) -> str:
        """The clause of EQ, NE, GT, LT, GTE or LTE."""
    def _create_array_query(self, key: str, value: Any, operator: FilterOperator) -> str:
        """The clause of IN, NIN, ARRAY_CONTAINS, ANY or ALL."""
    def _create_text_contains_query(self, key: str, value: Any) -> str:
        """The substring clause @field:*value*."""
    def _normalize_field_name(self, key: str) -> str:
        """The key with every '.' replaced by '_'."""
    def _sanitize_value(self, value: Any) -> str:
        """The value's text, reserved characters escaped."""
    def _sanitize_string(self, value: str, escape_spaces: bool = False) -> str:
        """``value`` with a backslash before each reserved character (and space, when asked)."""
    def _get_filterable_field_type(self, field_name: str, filterable_fields: list[dict[str, Any]]) -> str | None:
        """The lower-cased type of the first configuration named ``field_name`` or
        'metadata.' + ``field_name``; None when there is none."""

__all__ = [
    "RedisQueryTranslator",
]
