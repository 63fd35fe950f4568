"""Constants shared by the Elasticsearch-like data stores."""

import re

from vorn_datastore.core.filters.schema import FilterOperator, QueryOptionFeature

class ELASTIC_RESPONSE_KEYS:
    """Keys of the engines' response dictionaries."""

    SUGGEST: str
    AGGREGATIONS: str
    HITS: str
    HIGHLIGHT: str
    OPTIONS: str
    BUCKETS: str
    TEXT: str
    SOURCE: str
    ID: str
    COUNT: str
    INDEX: str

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
