# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Constants shared by the Elasticsearch-like data stores."""

import re
from typing import ClassVar

from vorn_datastore.core import FilterOperator
from vorn_datastore.core.filters import QueryOptionFeature

class ELASTIC_RESPONSE_KEYS:
    """Keys of the engines' response dictionaries."""
    SUGGEST: ClassVar[str] = 'suggest'
    AGGREGATIONS: ClassVar[str] = 'aggregations'
    HITS: ClassVar[str] = 'hits'
    HIGHLIGHT: ClassVar[str] = 'highlight'
    OPTIONS: ClassVar[str] = 'options'
    BUCKETS: ClassVar[str] = 'buckets'
    TEXT: ClassVar[str] = 'text'
    SOURCE: ClassVar[str] = '_source'
    ID: ClassVar[str] = '_id'
    COUNT: ClassVar[str] = 'count'
    INDEX: ClassVar[str] = '_index'

VALID_FIELD_PATH: re.Pattern[str]
ELASTIC_FILTER_OPERATORS: frozenset[FilterOperator]
ELASTIC_FULLTEXT_QUERY_OPTIONS: frozenset[QueryOptionFeature]
ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS: frozenset[QueryOptionFeature]
ELASTIC_VECTOR_QUERY_OPTIONS: frozenset[QueryOptionFeature]

__all__ = [
    "ELASTIC_RESPONSE_KEYS",
    "VALID_FIELD_PATH",
    "ELASTIC_FILTER_OPERATORS",
    "ELASTIC_FULLTEXT_QUERY_OPTIONS",
    "ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS",
    "ELASTIC_VECTOR_QUERY_OPTIONS",
]
