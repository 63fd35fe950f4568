# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Capability bases of the data stores."""

from vorn_datastore.core.capabilities.agentic_graph_capability import (
    BaseAgenticGraphCapability as BaseAgenticGraphCapability,
)
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability as DataStoreCapability
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability as EncryptionCapability
from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability as BaseFulltextCapability
from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability as BaseGraphCapability
from vorn_datastore.core.capabilities.hybrid_capability import (
    BaseHybridCapability as BaseHybridCapability,
    HybridSearchType as HybridSearchType,
    SearchConfig as SearchConfig,
)
from vorn_datastore.core.capabilities.vector_capability import BaseVectorCapability as BaseVectorCapability
from vorn_datastore.core.filters.schema import (
    QueryFeatureSupport as QueryFeatureSupport,
    QueryOptionFeature as QueryOptionFeature,
)

__all__ = [
    "BaseAgenticGraphCapability",
    "BaseFulltextCapability",
    "BaseHybridCapability",
    "BaseVectorCapability",
    "BaseGraphCapability",
    "DataStoreCapability",
    "EncryptionCapability",
    "HybridSearchType",
    "QueryFeatureSupport",
    "QueryOptionFeature",
    "SearchConfig",
]
