"""Settings of the object-storage store and capability, checked without a
server: refusals, object names, the client's endpoint, registration and
counting before anything is registered."""

import logging

import pytest

import vorn_datastore.data_store.object_storage as package
from vorn_datastore.core.filters.schema import QueryFilter
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.data_store.object_storage import ObjectStorageDataStore
from vorn_datastore.data_store.object_storage.file import (
    DEFAULT_EXTENSION,
    VALID_FORMATS,
    ObjectStorageFileCapability,
)

CREDS = dict(access_key="AKIAEXAMPLE", secret_key="s3cr3t-never-shown")


def capability(endpoint="http://127.0.0.1:9", **kwargs):
    return ObjectStorageFileCapability(endpoint, bucket_name="b", **CREDS, **kwargs)


def test_module_constants_and_exports():
    assert VALID_FORMATS == {"json": "json.gz", "pickle": "pkl.gz"} and DEFAULT_EXTENSION == "json.gz"
    assert package.__all__ == ["ObjectStorageDataStore"]
    import vorn_datastore.data_store as data_store

    assert "ObjectStorageDataStore" not in data_store.__all__


@pytest.mark.parametrize("endpoint, fmt, message", [
    ("http://h", "yaml", "Invalid serialization format: yaml"),
    ("http://h", "JSON", "Invalid serialization format: JSON"),
    ("", "nope", "Invalid serialization format: nope"),  # the format is checked first
    ("", "json", "Invalid endpoint_url: endpoint_url cannot be empty"),
    (None, "json", "Invalid endpoint_url: endpoint_url cannot be empty"),
    ("ftp://h:21", "json", "Invalid endpoint_url: ftp://h:21"),
    ("127.0.0.1:9000", "json", "Invalid endpoint_url: 127.0.0.1:9000"),
])
def test_capability_refuses_bad_settings(endpoint, fmt, message):
    with pytest.raises(ValueError) as refused:
        ObjectStorageFileCapability(endpoint, bucket_name="b", serialization_format=fmt, **CREDS)
    assert str(refused.value) == message


# (object_prefix, namespace, format) -> payload prefix, metadata prefix, payload name of key "reports/q1.pdf"
# at generation "1718000000123_5b2e9a0c", metadata name of that key
NAMES = [
    (("", "1.0.0", "json"), "1.0.0", "1.0.0/_metadata",
     "1.0.0/reports/q1.pdf_1718000000123_5b2e9a0c.json.gz", "1.0.0/_metadata/reports/q1.pdf.json"),
    (("/tenant-a/files/", "1.0.0", "pickle"), "tenant-a/files/1.0.0", "tenant-a/files/1.0.0/_metadata",
     "tenant-a/files/1.0.0/reports/q1.pdf_1718000000123_5b2e9a0c.pkl.gz",
     "tenant-a/files/1.0.0/_metadata/reports/q1.pdf.json"),
    (("///", "v", "json"), "v", "v/_metadata", "v/reports/q1.pdf_1718000000123_5b2e9a0c.json.gz",
     "v/_metadata/reports/q1.pdf.json"),
    (("a//b", "", "json"), "a//b/", "a//b//_metadata", "a//b//reports/q1.pdf_1718000000123_5b2e9a0c.json.gz",
     "a//b//_metadata/reports/q1.pdf.json"),
    (("", "", "json"), "", "/_metadata", "/reports/q1.pdf_1718000000123_5b2e9a0c.json.gz",
     "/_metadata/reports/q1.pdf.json"),
]


@pytest.mark.parametrize("settings, payload_prefix, metadata_prefix, payload, metadata", NAMES)
def test_object_names(settings, payload_prefix, metadata_prefix, payload, metadata):
    prefix, namespace, fmt = settings
    cap = capability(object_prefix=prefix, namespace=namespace, serialization_format=fmt)
    assert (cap._payload_prefix, cap._metadata_prefix) == (payload_prefix, metadata_prefix)
    assert cap._get_payload_object_name("reports/q1.pdf", "1718000000123_5b2e9a0c") == payload
    assert cap._get_metadata_object_name("reports/q1.pdf") == metadata
    assert cap._get_payload_object_name("reports/q1.pdf") == payload.replace("_1718000000123_5b2e9a0c", "")


def test_keys_are_used_unchanged_and_only_empty_ones_are_refused():
    cap = capability()
    for key in ("../x", " ", "_metadata/k", "a/./b//c"):
        cap._validate_key(key)
        assert cap._get_metadata_object_name(key) == f"1.0.0/_metadata/{key}.json"
    for key in ("", None):
        with pytest.raises(ValueError, match="^File key cannot be empty.$"):
            cap._validate_key(key)
    with pytest.raises(TypeError, match="must be a string"):
        cap._validate_key(5)


@pytest.mark.parametrize("endpoint, host, https", [
    ("https://Store.Example.com/some/path?q=1", "store.example.com", True),
    ("HTTPS://store.example.com:8443", "store.example.com:8443", True),
    ("http://user:pw@127.0.0.1:9000", "127.0.0.1:9000", False),
])
def test_client_endpoint(endpoint, host, https):
    client = capability(endpoint)._get_client()
    assert (client._base_url.host, client._base_url.is_https) == (host, https)


def test_a_port_that_is_no_number_fails_at_the_first_operation():
    cap = capability("http://127.0.0.1:notaport")
    with pytest.raises(ValueError):
        cap._get_client()
    assert cap._client is None


def test_pickle_format_warns_and_credentials_stay_hidden(caplog):
    with caplog.at_level(logging.WARNING):
        cap = capability(serialization_format="pickle")
    assert "Pickle serialization format enabled. Ensure object storage bucket is trusted" in caplog.text
    assert CREDS["secret_key"] not in repr(cap) + repr(vars(type(cap)))


# -- the data store -----------------------------------------------------------------------


def test_store_defaults_and_registration():
    store = ObjectStorageDataStore("http://127.0.0.1:9", "bucket", "ak", "sk")
    assert (store.region, store.object_prefix, store.namespace, store.serialization_format, store.create_bucket) == (
        None, "", "1.0.0", "json", False)
    caps = store.supported_capabilities
    assert caps == [CapabilityType.FILE]
    caps.append(CapabilityType.VECTOR)
    assert store.supported_capabilities == [CapabilityType.FILE]
    store.namespace = "n2"
    cap = store.with_file(ignored=1).file
    assert isinstance(cap, ObjectStorageFileCapability)
    assert (cap.bucket_name, cap._access_key, cap._secret_key, cap.namespace) == ("bucket", "ak", "sk", "n2")
    assert cap._client is None


@pytest.mark.parametrize("endpoint, fmt, message", [
    ("", "json", "endpoint_url cannot be empty."),
    (None, "nope", "endpoint_url cannot be empty."),  # the endpoint is checked first
    ("  ", "JSON", "Invalid serialization format: 'JSON'. Expected 'json' or 'pickle'."),
])
def test_store_refuses_bad_settings(endpoint, fmt, message):
    with pytest.raises(ValueError) as refused:
        ObjectStorageDataStore(endpoint, "b", "ak", "sk", serialization_format=fmt)
    assert str(refused.value) == message


def test_store_with_an_endpoint_the_capability_refuses():
    store = ObjectStorageDataStore("ftp://h", "b", "ak", "sk")
    with pytest.raises(ValueError, match="^Invalid endpoint_url: ftp://h$"):
        store.with_file()
    with pytest.raises(NotRegisteredException):
        store.file


async def test_size_before_registration_and_with_filters(caplog):
    store = ObjectStorageDataStore("http://127.0.0.1:9", "b", "ak", "sk")
    with caplog.at_level(logging.ERROR):
        with pytest.raises(ValueError, match="^ObjectStorageDataStore.get_size does not support filters.$"):
            await store.get_size(QueryFilter(filters=[]))
        assert caplog.records == []
        with pytest.raises(RuntimeError) as failed:
            await store.get_size()
    assert str(failed.value) == ("Failed to get size: Capability 'file' is supported in ObjectStorageDataStore "
                                 "data store but not registered in this instance yet.")
    assert [r.getMessage().startswith("Failed to get size from datastore: ") for r in caplog.records] == [True]
