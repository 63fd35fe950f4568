"""The file-system data store: settings, registration, counting and what it does not support."""

import pytest

from vorn_datastore.core.filters.schema import QueryFilter
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.data_store.file_system import FileSystemDataStore
from vorn_datastore.data_store.file_system.file import FileSystemFileCapability
import vorn_datastore.data_store.file_system as package


def test_exports_and_defaults(tmp_path):
    assert package.__all__ == ["FileSystemDataStore"]
    store = FileSystemDataStore(str(tmp_path / "missing"))
    assert (store.root_dir, store.namespace, store.serialization_format) == (str(tmp_path / "missing"), "1.0.0", "json")
    assert not (tmp_path / "missing").exists()
    caps = store.supported_capabilities
    assert caps == [CapabilityType.FILE]
    caps.append(CapabilityType.VECTOR)
    assert store.supported_capabilities == [CapabilityType.FILE]
    store.with_file(anything=1)
    cap = store.file
    assert isinstance(cap, FileSystemFileCapability)
    assert (cap.namespace, cap.strict_key_validation) == ("1.0.0", True)
    assert (tmp_path / "missing" / "1.0.0_metadata").is_dir()


@pytest.mark.parametrize("fmt", ["yaml", "JSON", None])
def test_bad_format(tmp_path, fmt):
    with pytest.raises(ValueError, match=f"^Invalid serialization format: '{fmt}'. Expected 'json' or 'pickle'.$"):
        FileSystemDataStore(str(tmp_path), serialization_format=fmt)


def test_settings_are_read_at_registration(tmp_path):
    store = FileSystemDataStore(root_dir=str(tmp_path), namespace="n1")
    first = store.with_file().file
    store.namespace = "n2"
    assert store.file is first
    assert store.with_file().file.namespace == "n2" and first.namespace == "n1"


async def test_get_size_counts_unexpired_files(tmp_path):
    store = FileSystemDataStore(str(tmp_path))
    with pytest.raises(ValueError, match="^FileSystemDataStore.get_size does not support filters.$"):
        await store.get_size(QueryFilter(filters=[]))
    with pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
        await store.get_size()
    assert isinstance(info.value.__cause__, NotRegisteredException)
    store.with_file()
    assert await store.get_size() == 0
    await store.file.create("a", b"x")
    await store.file.create("b", b"x", ttl=-1)
    other = FileSystemDataStore(str(tmp_path)).with_file()
    assert await other.get_size() == 1 and await store.get_size() == 1
    # One record with an expiry that is no number does not break the count.
    await store.file.create("c", b"x")
    path = store.file._get_metadata_path("c")
    text = open(path).read().replace('"expire_time": null', '"expire_time": "soon"')
    open(path, "w").write(text)
    assert await store.get_size() == 1


async def test_strict_keys_and_no_encryption(tmp_path):
    store = FileSystemDataStore(str(tmp_path)).with_file()
    with pytest.raises(ValueError, match="cannot escape"):
        await store.file.create("../x", b"x")

    class Enc:
        def encrypt(self, text):
            return text

        def decrypt(self, text):
            return text

    with pytest.raises(NotImplementedError):
        store.with_encryption(Enc(), ["content"])
