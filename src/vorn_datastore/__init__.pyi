"""Manages the data store of relevant information."""

from vorn_datastore.data_store import DataStoreType as DataStoreType
from vorn_datastore.data_store.config import (
    DataStoreConfig as DataStoreConfig,
    EMInvokerConfig as EMInvokerConfig,
    EncryptionConfig as EncryptionConfig,
    FulltextConfig as FulltextConfig,
    HybridConfig as HybridConfig,
    VectorConfig as VectorConfig,
)

__all__ = [
    "DataStoreConfig",
    "DataStoreType",
    "EMInvokerConfig",
    "EncryptionConfig",
    "FulltextConfig",
    "HybridConfig",
    "VectorConfig",
]
