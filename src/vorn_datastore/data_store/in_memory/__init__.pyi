# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The in-memory back end: chunks kept in this process."""

from vorn_datastore.core.capabilities.data_store_capability import (
    create_updated_chunk as create_updated_chunk,
    is_empty_delete_request as is_empty_delete_request,
)
from vorn_datastore.data_store.in_memory.data_store import InMemoryDataStore as InMemoryDataStore
from vorn_datastore.data_store.in_memory.fulltext import InMemoryFulltextCapability as InMemoryFulltextCapability
from vorn_datastore.data_store.in_memory.utils import validate_cache_key as validate_cache_key
from vorn_datastore.data_store.in_memory.vector import InMemoryVectorCapability as InMemoryVectorCapability

__all__ = [
    "InMemoryDataStore",
    "InMemoryFulltextCapability",
    "InMemoryVectorCapability",
    "create_updated_chunk",
    "is_empty_delete_request",
    "validate_cache_key",
]
