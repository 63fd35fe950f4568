# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Milvus data store implementations."""

from vorn_datastore.data_store.milvus.data_store import MilvusDataStore as MilvusDataStore
from vorn_datastore.data_store.milvus.fulltext import MilvusFulltextCapability as MilvusFulltextCapability
from vorn_datastore.data_store.milvus.hybrid import MilvusHybridCapability as MilvusHybridCapability
from vorn_datastore.data_store.milvus.vector import MilvusVectorCapability as MilvusVectorCapability

__all__ = [
    "MilvusDataStore",
    "MilvusFulltextCapability",
    "MilvusHybridCapability",
    "MilvusVectorCapability",
]
