# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""OpenSearch capability implementations for the datastore."""

from vorn_datastore.data_store.opensearch.data_store import OpenSearchDataStore as OpenSearchDataStore
from vorn_datastore.data_store.opensearch.fulltext import OpenSearchFulltextCapability as OpenSearchFulltextCapability

__all__ = [
    "OpenSearchDataStore",
    "OpenSearchFulltextCapability",
]
