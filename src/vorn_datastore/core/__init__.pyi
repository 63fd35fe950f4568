# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Core abstractions and utilities for VORN Datastore."""

from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability as BaseFulltextCapability
from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability as BaseGraphCapability
from vorn_datastore.core.capabilities.vector_capability import BaseVectorCapability as BaseVectorCapability
from vorn_datastore.core.filters.filter import (
    all_ as all_,
    and_ as and_,
    any_ as any_,
    array_contains as array_contains,
    eq as eq,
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
    QueryFilter as QueryFilter,
    QueryOptions as QueryOptions,
)

__all__ = [
    "FilterCondition",
    "FilterOperator",
    "FilterClause",
    "QueryFilter",
    "QueryOptions",
    "BaseFulltextCapability",
    "BaseGraphCapability",
    "BaseVectorCapability",
    "all_",
    "and_",
    "any_",
    "array_contains",
    "eq",
    "gt",
    "gte",
    "in_",
    "lt",
    "lte",
    "ne",
    "nin",
    "not_",
    "or_",
    "text_contains",
]
