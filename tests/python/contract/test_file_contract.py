"""The behaviour every file store shows: values of every encoding come back as
stored with their metadata record, a live key refuses a second create, updates
replace the value and merge the record, expired files vanish from reads,
listings and counts, and delete and clear remove exactly what they name.

Runs once per adapter in contract_adapters.py that registers the file capability."""

import time

import pytest

from vorn_datastore.core.filters.schema import QueryFilter
from vorn_datastore.data_store.base import CapabilityType

pytestmark = pytest.mark.capability(CapabilityType.FILE)

NON_EXISTENT = "^Cannot update non-existent file key 'k'. Use create\\(\\) to store new files.$"

# value stored -> (value read back, encoding marker)
VALUES = [
    (b"", b"", "bytes"),
    (bytes(range(256)), bytes(range(256)), "bytes"),
    ("", "", "str"),
    ("tëxt ☃", "tëxt ☃", "str"),
    ({"a": [1, 2.5, None], "b": {"c": True}}, {"a": [1, 2.5, None], "b": {"c": True}}, "json"),
    ((1, "x"), [1, "x"], "json"),
    (0, 0, "json"),
]


async def test_values_come_back_with_their_record(make_store):
    store = await make_store()
    for i, (value, expected, marker) in enumerate(VALUES):
        await store.file.create(f"v/{i}", value, metadata={"origin": "test", "n": i}, content_type="x/y")
        assert await store.file.retrieve(f"v/{i}") == expected
        record = await store.file.retrieve_metadata(f"v/{i}")
        assert {k: record[k] for k in ("origin", "n", "expire_time", "serialization_format", "content_type")} == {
            "origin": "test", "n": i, "expire_time": None, "serialization_format": marker, "content_type": "x/y"}
    assert await store.get_size() == len(VALUES)


async def test_a_live_key_refuses_a_second_create(make_store):
    store = await make_store()
    await store.file.create("k", b"first")
    with pytest.raises(ValueError, match="already exists"):
        await store.file.create("k", b"second")
    assert await store.file.retrieve("k") == b"first"


async def test_update_replaces_the_value_and_merges_the_record(make_store):
    store = await make_store()
    file = store.file
    await file.create("k", {"v": 1}, metadata={"keep": 1, "change": 1}, content_type="a/b")
    await file.update("k", "new text", metadata={"change": 2, "added": 3})
    assert await file.retrieve("k") == "new text"
    record = await file.retrieve_metadata("k")
    assert (record["keep"], record["change"], record["added"]) == (1, 2, 3)
    assert (record["serialization_format"], record["content_type"]) == ("str", "a/b")
    await file.update("k", content_type="c/d", ttl=60)
    record = await file.retrieve_metadata("k")
    assert record["content_type"] == "c/d" and time.time() + 55 < record["expire_time"] <= time.time() + 60
    assert await file.retrieve("k") == "new text"
    with pytest.raises(ValueError, match=NON_EXISTENT.replace("'k'", "'missing'")):
        await file.update("missing", b"x")


async def test_expired_files_vanish_from_reads_listings_and_counts(make_store):
    store = await make_store()
    file = store.file
    await file.create("gone/a", b"x", ttl=0)
    await file.create("gone/b", b"x", ttl="-1")
    await file.create("live", b"x", ttl="3600")
    assert set(await file.list(include_expired=True)) == {"gone/a", "gone/b", "live"}
    assert set(await file.list()) == {"live"}
    assert await store.get_size() == 1
    assert await file.list(include_expired=True) == {"live": await file.retrieve_metadata("live")}
    await file.create("gone/a", b"again", ttl=0)
    assert (await file.exists("gone/a"), await file.retrieve("gone/a")) == (False, None)
    with pytest.raises(ValueError, match=NON_EXISTENT.replace("'k'", "'gone/a'")):
        await file.update("gone/a", b"x")
    await file.create("gone/a", b"fresh")
    assert await file.retrieve("gone/a") == b"fresh"


async def test_delete_and_clear_remove_exactly_what_they_name(make_store):
    store = await make_store()
    file = store.file
    for key in ("docs/a", "docs/b/c", "img/x", "img/y", "top"):
        await file.create(key, key)
    await file.delete("img/x")
    await file.delete(["top", "never-stored"])
    assert set(await file.list()) == {"docs/a", "docs/b/c", "img/y"}
    assert set(await file.list(prefix="docs")) == {"docs/a", "docs/b/c"}
    await file.clear(prefix="docs")
    assert set(await file.list()) == {"img/y"}
    await file.clear()
    assert await file.list() == {} and await store.get_size() == 0
    assert await file.retrieve("img/y") is None


@pytest.mark.parametrize("op", ["create", "retrieve", "update", "delete", "exists", "retrieve_metadata"])
@pytest.mark.parametrize("key", ["", None])
async def test_empty_keys_are_refused(make_store, op, key):
    store = await make_store()
    args = (key, b"x") if op == "create" else (key,)
    with pytest.raises(ValueError, match="cannot be empty"):
        await getattr(store.file, op)(*args)


async def test_size_refuses_filters(make_store):
    store = await make_store()
    with pytest.raises(ValueError, match="get_size does not support filters"):
        await store.get_size(QueryFilter(filters=[]))
