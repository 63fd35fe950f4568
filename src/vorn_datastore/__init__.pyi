# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Manages the data store of relevant information."""

from vorn_datastore.data_store.build_data_store import build_data_store as build_data_store
from vorn_datastore.data_store.config import (
    DataStoreConfig as DataStoreConfig,
    EMInvokerConfig as EMInvokerConfig,
    EncryptionConfig as EncryptionConfig,
    FulltextConfig as FulltextConfig,
    HybridConfig as HybridConfig,
    VectorConfig as VectorConfig,
)
from vorn_datastore.data_store.constants import DataStoreType as DataStoreType

__all__ = [
    "DataStoreConfig",
    "DataStoreType",
    "EMInvokerConfig",
    "EncryptionConfig",
    "FulltextConfig",
    "HybridConfig",
    "VectorConfig",
    "build_data_store",
]
