# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Shared constants for Milvus data store capabilities."""

from vorn_datastore.core import FilterOperator
from vorn_datastore.core.filters import QueryOptionFeature

MILVUS_FULLTEXT_FILTER_OPERATORS: frozenset[FilterOperator]
MILVUS_VECTOR_FILTER_OPERATORS: frozenset[FilterOperator]
MILVUS_HYBRID_FILTER_OPERATORS: frozenset[FilterOperator]
MILVUS_FULLTEXT_QUERY_OPTIONS: frozenset[QueryOptionFeature]
MILVUS_VECTOR_QUERY_OPTIONS: frozenset[QueryOptionFeature]
MILVUS_HYBRID_QUERY_OPTIONS: frozenset[QueryOptionFeature]

__all__ = [
    "MILVUS_FULLTEXT_FILTER_OPERATORS",
    "MILVUS_VECTOR_FILTER_OPERATORS",
    "MILVUS_HYBRID_FILTER_OPERATORS",
    "MILVUS_FULLTEXT_QUERY_OPTIONS",
    "MILVUS_VECTOR_QUERY_OPTIONS",
    "MILVUS_HYBRID_QUERY_OPTIONS",
]
