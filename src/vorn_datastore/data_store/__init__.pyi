# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Data store implementations organized by storage type."""

from vorn_datastore.data_store.build_data_store import build_data_store as build_data_store
from vorn_datastore.data_store.chroma.data_store import ChromaDataStore as ChromaDataStore
from vorn_datastore.data_store.constants import DataStoreType as DataStoreType
from vorn_datastore.data_store.elasticsearch.data_store import ElasticsearchDataStore as ElasticsearchDataStore
from vorn_datastore.data_store.exceptions import (
    NotRegisteredException as NotRegisteredException,
    NotSupportedException as NotSupportedException,
)
from vorn_datastore.data_store.in_memory.data_store import InMemoryDataStore as InMemoryDataStore
from vorn_datastore.data_store.milvus.data_store import MilvusDataStore as MilvusDataStore
from vorn_datastore.data_store.neo4j.data_store import Neo4jDataStore as Neo4jDataStore
from vorn_datastore.data_store.opensearch.data_store import OpenSearchDataStore as OpenSearchDataStore
from vorn_datastore.data_store.redis.data_store import RedisDataStore as RedisDataStore

__all__ = [
    "ChromaDataStore",
    "DataStoreType",
    "ElasticsearchDataStore",
    "InMemoryDataStore",
    "MilvusDataStore",
    "Neo4jDataStore",
    "NotRegisteredException",
    "NotSupportedException",
    "OpenSearchDataStore",
    "RedisDataStore",
    "build_data_store",
]
