"""Capability bases of the data stores."""

from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability as DataStoreCapability
from vorn_datastore.core.filters.schema import (
    QueryFeatureSupport as QueryFeatureSupport,
    QueryOptionFeature as QueryOptionFeature,
)

__all__ = [
    "DataStoreCapability",
    "QueryFeatureSupport",
    "QueryOptionFeature",
]
