# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Metadata filter system for data stores and caches."""

from vorn_datastore.core.filters.filter import (
    all_ as all_,
    and_ as and_,
    any_ as any_,
    array_contains as array_contains,
    eq as eq,
    exists as exists,
    fuzzy as fuzzy,
    gt as gt,
    gte as gte,
    in_ as in_,
    lt as lt,
    lte as lte,
    ne as ne,
    nin as nin,
    not_ as not_,
    or_ as or_,
    text_contains as text_contains,
)
from vorn_datastore.core.filters.schema import (
    FilterClause as FilterClause,
    FilterCondition as FilterCondition,
    FilterOperator as FilterOperator,
    OrderSpec as OrderSpec,
    QueryFeatureSupport as QueryFeatureSupport,
    QueryFilter as QueryFilter,
    QueryOptionFeature as QueryOptionFeature,
    QueryOptions as QueryOptions,
)

ARRAY_FILTER_OPERATORS: frozenset[FilterOperator]
COMPARISON_FILTER_OPERATORS: frozenset[FilterOperator]

__all__ = [
    "ARRAY_FILTER_OPERATORS",
    "COMPARISON_FILTER_OPERATORS",
    "FilterCondition",
    "FilterOperator",
    "FilterClause",
    "OrderSpec",
    "QueryFeatureSupport",
    "QueryFilter",
    "QueryOptionFeature",
    "QueryOptions",
    "all_",
    "and_",
    "any_",
    "array_contains",
    "eq",
    "exists",
    "fuzzy",
    "gt",
    "gte",
    "in_",
    "lt",
    "lte",
    "ne",
    "nin",
    "not_",
    "or_",
    "order",
    "text_contains",
]
