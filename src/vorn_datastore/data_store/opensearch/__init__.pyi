# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""OpenSearch capability implementations for the datastore."""

from vorn_datastore.data_store.opensearch.data_store import OpenSearchDataStore as OpenSearchDataStore
from vorn_datastore.data_store.opensearch.fulltext import OpenSearchFulltextCapability as OpenSearchFulltextCapability
from vorn_datastore.data_store.opensearch.hybrid import OpenSearchHybridCapability as OpenSearchHybridCapability
from vorn_datastore.data_store.opensearch.vector import (
    OpenSearchVectorCapability as OpenSearchVectorCapability,
    OpenSearchVectorEngine as OpenSearchVectorEngine,
)

__all__ = [
    "OpenSearchDataStore",
    "OpenSearchFulltextCapability",
    "OpenSearchHybridCapability",
    "OpenSearchVectorCapability",
    "OpenSearchVectorEngine",
]
