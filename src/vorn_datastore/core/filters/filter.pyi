# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Metadata filter builder convenience functions."""

from typing import TypeAlias

from vorn_datastore.core.filters.schema import FilterClause, FilterValue, QueryFilter

FilterInput: TypeAlias = FilterClause | QueryFilter

def eq(key: str, value: FilterValue) -> FilterClause:
    """Match when the field value is exactly equal to the specified value.

    Works with strings, numbers, booleans, and other scalar types.
    """

def ne(key: str, value: FilterValue) -> FilterClause:
    """Match when the field value is not equal to the specified value.

    Matches all values except this one.
    """

def gt(key: str, value: int | float | str) -> FilterClause:
    """Match when the field value is strictly greater than the specified value.

    Only works with numeric fields (int or float).
    """

def lt(key: str, value: int | float | str) -> FilterClause:
    """Match when the field value is strictly less than the specified value.

    Only works with numeric fields (int or float).
    """

def gte(key: str, value: int | float | str) -> FilterClause:
    """Match when the field value is greater than or equal to the specified value.

    Only works with numeric fields (int or float).
    """

def lte(key: str, value: int | float | str) -> FilterClause:
    """Match when the field value is less than or equal to the specified value.

    Only works with numeric fields (int or float).
    """

def in_(key: str, values: FilterValue) -> FilterClause:
    """Match when the field value is one of the values in the provided list (exact match).

    Works with scalar fields (string, number, boolean).
    """

def nin(key: str, values: FilterValue) -> FilterClause:
    """Match when the field value is not in the provided list: it matches none of the values.

    Works with scalar fields (string, number, boolean).
    """

def any_(key: str, values: FilterValue) -> FilterClause:
    """Match when an array field contains at least one of the values in the provided list.

    This is similar to checking if the arrays have any intersection.
    """

def all_(key: str, values: FilterValue) -> FilterClause:
    """Match when an array field contains all of the values in the provided list.

    The array may contain additional elements.
    """

def array_contains(key: str, value: FilterValue) -> FilterClause:
    """Match when an array field contains the specified value as an element.

    Use this for checking array membership.
    """

def text_contains(key: str, value: str) -> FilterClause:
    """Match when a text/string field contains the specified substring, anywhere in the text."""

def exists(key: str) -> FilterClause:
    """Match when the field has an indexed value: the field exists in the back end.

    Negative existence is written as ``not_(exists(key))``.
    """

def fuzzy(key: str, value: str) -> FilterClause:
    """Match when the text field approximately matches the value by edit distance, with tolerance
    for typos and minor variations. How close a match must be is each back end's setting.

    Raises:
        TypeError: when ``value`` is not a string.
    """

def _filter_none(filters: tuple[FilterInput | None, ...] | list[FilterInput | None]) -> list[FilterInput]:
    """Return a new list of the given filters without the absent (None) ones, in order."""

def and_(*filters: FilterInput | None) -> QueryFilter:
    """Combine filters with AND: a document matches only if it satisfies every filter.

    None arguments are dropped; with no filter left the result is an empty AND tree.
    """

def or_(*filters: FilterInput | None) -> QueryFilter:
    """Combine filters with OR: a document matches if it satisfies at least one filter.

    None arguments are dropped; with no filter left the result is an empty OR tree.
    """

def not_(filter: FilterInput) -> QueryFilter:
    """Negate one filter (a clause or a tree): a document matches if it does not satisfy it.

    Multiple filters in NOT condition are not supported: negate their combination instead,
    ``not_(or_(a, b))`` or ``not_(and_(a, b))``.
    """
