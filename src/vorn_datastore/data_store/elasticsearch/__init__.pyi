# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Elasticsearch capability implementations for the datastore."""

from vorn_datastore.data_store.elasticsearch.data_store import ElasticsearchDataStore as ElasticsearchDataStore
from vorn_datastore.data_store.elasticsearch.fulltext import (
    ElasticsearchFulltextCapability as ElasticsearchFulltextCapability,
)
from vorn_datastore.data_store.elasticsearch.hybrid import (
    ElasticsearchHybridCapability as ElasticsearchHybridCapability,
)
from vorn_datastore.data_store.elasticsearch.vector import (
    ElasticsearchVectorCapability as ElasticsearchVectorCapability,
)

__all__ = [
    "ElasticsearchDataStore",
    "ElasticsearchFulltextCapability",
    "ElasticsearchHybridCapability",
    "ElasticsearchVectorCapability",
]
