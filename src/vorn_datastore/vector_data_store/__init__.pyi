# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Modules containing data store implementations to be used in Gen AI applications."""

from vorn_datastore.vector_data_store.chroma_vector_data_store import ChromaVectorDataStore as ChromaVectorDataStore
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import (
    ElasticsearchVectorDataStore as ElasticsearchVectorDataStore,
)
from vorn_datastore.vector_data_store.in_memory_vector_data_store import (
    InMemoryVectorDataStore as InMemoryVectorDataStore,
)
from vorn_datastore.vector_data_store.redis_vector_data_store import RedisVectorDataStore as RedisVectorDataStore

__all__ = [
    "ChromaVectorDataStore",
    "ElasticsearchVectorDataStore",
    "InMemoryVectorDataStore",
    "RedisVectorDataStore",
]
