"""The file store contract, through a small in-memory implementation."""

import time
import typing

import pytest

from vorn_datastore.core.capabilities.file_capability import BaseFileCapability, FileMetadata

OPERATIONS = ["create", "retrieve", "update", "delete", "clear", "list", "exists", "retrieve_metadata"]


class MemoryFiles(BaseFileCapability):
    def __init__(self):
        self.files = {}

    def _live(self, key, include_expired=False):
        entry = self.files.get(key)
        if entry is None or (not include_expired and entry[1]["expires"] and entry[1]["expires"] < time.time()):
            return None
        return entry

    async def create(self, key, value, metadata=None, ttl=None, content_type=None, **kwargs):
        if not key or key in self.files:
            raise ValueError("bad key")
        expires = time.time() + int(ttl) if ttl is not None else None
        self.files[key] = (value, {"metadata": metadata, "expires": expires, "content_type": content_type})

    async def retrieve(self, key, **kwargs):
        entry = self._live(key)
        return entry and entry[0]

    async def update(self, key, value=None, metadata=None, ttl=None, content_type=None, **kwargs):
        return await super().update(key, value, metadata, ttl, content_type, **kwargs)

    async def delete(self, key, **kwargs):
        for k in [key] if isinstance(key, str) else key:
            self.files.pop(k, None)

    async def clear(self, prefix=None, **kwargs):
        for k in [k for k in self.files if prefix is None or k.startswith(prefix)]:
            del self.files[k]

    async def list(self, prefix=None, include_expired=False, **kwargs):
        return {k: v[1] for k, v in self.files.items()
                if (prefix is None or k.startswith(prefix)) and self._live(k, include_expired)}

    async def exists(self, key, **kwargs):
        return self._live(key) is not None

    async def retrieve_metadata(self, key, **kwargs):
        entry = self._live(key)
        return entry and entry[1]


async def test_contract_through_an_implementation():
    files = MemoryFiles()
    await files.create("a/1", b"x")
    assert files.files["a/1"][1] == {"metadata": None, "expires": None, "content_type": None}
    await files.create("a/2", b"y", {"k": 1}, -5, "text/plain")  # already expired
    await files.create("b/1", b"z")
    assert await files.retrieve("a/2") is None and not await files.exists("a/2")
    assert await files.retrieve_metadata("a/2") is None
    assert set(await files.list()) == {"a/1", "b/1"}
    assert set(await files.list("a/", include_expired=True)) == {"a/1", "a/2"}
    await files.delete(["a/1", "b/1"])
    await files.delete("a/2")
    await files.create("c", 1)
    await files.clear()
    assert files.files == {}
    with pytest.raises(NotImplementedError) as info:
        coroutine = files.update("c", 2)  # nothing raised until awaited
        await coroutine
    assert str(info.value) == ""


def test_file_metadata_is_a_mapping_alias():
    assert FileMetadata == dict[str, typing.Any]


@pytest.mark.parametrize("missing", OPERATIONS)
def test_every_operation_is_required(missing):
    assert BaseFileCapability.__abstractmethods__ == frozenset(OPERATIONS)
    namespace = {name: getattr(MemoryFiles, name) for name in OPERATIONS if name != missing}
    with pytest.raises(TypeError):
        type("Seven", (BaseFileCapability,), namespace)()
    namespace[missing] = getattr(MemoryFiles, missing)
    type("Eight", (BaseFileCapability,), namespace)()
