"""Store types, the default capability map, the reserved constructor keys, the
Elasticsearch credential keys, and the export lists that carry them."""

import pytest

import vorn_datastore
import vorn_datastore.data_store as data_store
from vorn_datastore.data_store import constants
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.constants import (
    DEFAULT_CAPABILITIES_BY_TYPE,
    DEFAULT_CAPABILITY,
    ELASTIC_CREDENTIAL_KEYS,
    RESERVED_CONSTRUCTOR_KEYS,
    DataStoreType,
)

TYPES = [
    ("CHROMA", "chroma"), ("ELASTICSEARCH", "elasticsearch"), ("FILE_SYSTEM", "file-system"),
    ("IN_MEMORY", "in-memory"), ("MILVUS", "milvus"), ("OBJECT_STORAGE", "object-storage"),
    ("OPENSEARCH", "opensearch"), ("REDIS", "redis"),
]


def test_store_types_are_their_text_in_order():
    assert [(m.name, m.value) for m in DataStoreType] == TYPES
    for member in DataStoreType:
        assert member == member.value and hash(member) == hash(member.value)
        assert str(member) == f"{member}" == member.value
    assert DataStoreType("file-system") is DataStoreType.FILE_SYSTEM


@pytest.mark.parametrize("text", ["file_system", "Redis", " redis"])
def test_unknown_store_type_text_fails(text):
    with pytest.raises(ValueError):
        DataStoreType(text)


def test_default_capability_map_is_exact_and_unshared():
    assert DEFAULT_CAPABILITY == [CapabilityType.FULLTEXT] and type(DEFAULT_CAPABILITY) is list
    file_types = {DataStoreType.FILE_SYSTEM, DataStoreType.OBJECT_STORAGE}
    assert list(DEFAULT_CAPABILITIES_BY_TYPE) == list(DataStoreType)
    for member, capabilities in DEFAULT_CAPABILITIES_BY_TYPE.items():
        assert capabilities == [CapabilityType.FILE if member in file_types else CapabilityType.FULLTEXT]
    assert DEFAULT_CAPABILITIES_BY_TYPE["redis"] is DEFAULT_CAPABILITIES_BY_TYPE[DataStoreType.REDIS]
    lists = [DEFAULT_CAPABILITY, *DEFAULT_CAPABILITIES_BY_TYPE.values()]
    assert len({id(x) for x in lists}) == len(lists)


def test_key_sets():
    assert RESERVED_CONSTRUCTOR_KEYS == {"root_dir", "collection_name", "bucket_name", "index_name"}
    assert ELASTIC_CREDENTIAL_KEYS == {"cloud_id", "api_key", "username", "password"}
    assert type(RESERVED_CONSTRUCTOR_KEYS) is set and type(ELASTIC_CREDENTIAL_KEYS) is set


def test_export_lists():
    assert constants.__all__ == [
        "DEFAULT_CAPABILITIES_BY_TYPE", "DEFAULT_CAPABILITY", "DataStoreType",
        "ELASTIC_CREDENTIAL_KEYS", "RESERVED_CONSTRUCTOR_KEYS",
    ]
    assert data_store.DataStoreType is DataStoreType
    assert {"DataStoreType", "NotRegisteredException", "NotSupportedException"} <= set(data_store.__all__)
    assert vorn_datastore.__all__[:7] == [
        "DataStoreConfig", "DataStoreType", "EMInvokerConfig", "EncryptionConfig",
        "FulltextConfig", "HybridConfig", "VectorConfig",
    ]
    assert vorn_datastore.DataStoreType is DataStoreType
