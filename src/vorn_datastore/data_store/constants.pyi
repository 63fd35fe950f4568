# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Store types and defaults of declarative data-store construction."""

from enum import StrEnum

from vorn_datastore.data_store.base import CapabilityType

class DataStoreType(StrEnum):
    """Store types of data-store ids "<data_store_type>/<name>"."""

    CHROMA = 'chroma'
    ELASTICSEARCH = 'elasticsearch'
    FILE_SYSTEM = 'file-system'
    IN_MEMORY = 'in-memory'
    MILVUS = 'milvus'
    OBJECT_STORAGE = 'object-storage'
    OPENSEARCH = 'opensearch'
    REDIS = 'redis'

DEFAULT_CAPABILITY: list[CapabilityType]
"""The capabilities a new store registers when its configuration names none: full text."""
DEFAULT_CAPABILITIES_BY_TYPE: dict[DataStoreType, list[CapabilityType]]
"""Per store type, the capabilities registered when the configuration names none
(file for the file-system and object-storage types, full text for the others)."""
RESERVED_CONSTRUCTOR_KEYS: set[str]
"""Constructor keywords that carry the store's name; connection options may not set them."""
ELASTIC_CREDENTIAL_KEYS: set[str]
"""Credential keys accepted for the Elasticsearch and OpenSearch types."""

__all__ = [
    "DEFAULT_CAPABILITIES_BY_TYPE",
    "DEFAULT_CAPABILITY",
    "DataStoreType",
    "ELASTIC_CREDENTIAL_KEYS",
    "RESERVED_CONSTRUCTOR_KEYS",
]
