"""Create, read, update and delete of one key: records, expiry, failures and concurrent writers."""

import asyncio
import json
import logging
import os
import time

import pytest

from fs_helpers import files_under

NON_EXISTENT = "Cannot update non-existent file key '{}'. Use create() to store new files."


async def test_record_layout_byte_for_byte(cap):
    before = time.time()
    await cap.create("k", "v", metadata={"a": 1, "content_type": "x", "t": "é", "n": float("nan")}, ttl="60",
                     content_type="text/plain")
    text = open(cap._get_metadata_path("k"), "rb").read()
    record = json.loads(text)
    assert list(record) == ["a", "content_type", "t", "n", "expire_time", "serialization_format"]
    assert record["content_type"] == "text/plain"
    assert before + 60 <= record["expire_time"] <= time.time() + 60
    assert text == json.dumps(record).encode("ascii")
    assert b"\\u00e9" in text and b"NaN" in text
    meta = await cap.retrieve_metadata("k")
    assert meta["a"] == 1 and meta["serialization_format"] == "str"


async def test_create_refuses_a_live_key_and_replaces_an_expired_one(cap):
    await cap.create("k", b"1")
    with pytest.raises(ValueError, match="^File key 'k' already exists in datastore. Use update\\(\\) to modify"):
        await cap.create("k", b"2")
    assert await cap.retrieve("k") == b"1"
    await cap.update("k", ttl=0)
    await cap.create("k", b"3")
    assert await cap.retrieve("k") == b"3"


@pytest.mark.parametrize("ttl", [0, -5, "0", " -1 "])
async def test_ttl_zero_or_negative_expires_on_next_read(cap, ttl, tmp_path):
    from vorn_datastore.data_store.file_system import FileSystemDataStore

    await cap.create("k", b"x", ttl=ttl)
    assert await cap.retrieve_metadata("k") is None
    assert files_under(tmp_path / "root") == []
    store = FileSystemDataStore(str(tmp_path / "s")).with_file()
    await store.file.create("k", b"x", ttl=ttl)
    assert await store.get_size() == 0
    assert await store.file.list(include_expired=False) == {}


@pytest.mark.parametrize("ttl, check", [("inf", lambda t: t == float("inf")), (" 60 ", lambda t: t > time.time() + 59),
                                         (1e3, lambda t: t > time.time() + 999)])
async def test_ttl_texts_and_numbers(cap, ttl, check):
    await cap.create("k", b"x", ttl=ttl)
    assert check((await cap.retrieve_metadata("k"))["expire_time"])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"ttl": "1h"}, ValueError),
        ({"ttl": [1]}, TypeError),
        ({"metadata": {"expire_time": "soon"}}, ValueError),
        ({"metadata": {"expire_time": True}}, ValueError),
        ({"metadata": {"bad": b"bytes"}}, TypeError),
        ({"metadata": [("a", 1)]}, TypeError),
        ({"value": object()}, TypeError),
    ],
)
async def test_bad_input_changes_nothing(cap, tmp_path, kwargs, error):
    await cap.create("k", "old", metadata={"a": 1}, ttl=100)
    before = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    with pytest.raises(error):
        await cap.update("k", **kwargs)
    create_kwargs = {"value": "new", **kwargs}
    with pytest.raises(error):
        await cap.create("other", **create_kwargs)
    after = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    assert after == before


async def test_update_merges_fields(cap):
    await cap.create("k", "v", metadata={"a": 0, "b": 2}, ttl=100, content_type="text/plain")
    meta = await cap.retrieve_metadata("k")
    await cap.update("k")
    assert await cap.retrieve_metadata("k") == meta and list(await cap.retrieve_metadata("k")) == list(meta)
    await cap.update("k", metadata={"a": 1, "serialization_format": "pickle"})
    meta2 = await cap.retrieve_metadata("k")
    assert meta2["a"] == 1 and meta2["b"] == 2 and meta2["serialization_format"] == "str"
    await cap.update("k", metadata={"expire_time": None})
    assert (await cap.retrieve_metadata("k"))["expire_time"] is None
    await cap.update("k", metadata={"expire_time": None}, ttl=60)
    assert (await cap.retrieve_metadata("k"))["expire_time"] > time.time() + 59
    await cap.update("k", content_type="")
    assert (await cap.retrieve_metadata("k"))["content_type"] == ""
    await cap.update("k", value=b"")
    assert await cap.retrieve("k") == b"" and (await cap.retrieve_metadata("k"))["serialization_format"] == "bytes"


def test_merge_keeps_a_missing_marker_missing(cap):
    record = {"a": 1}
    cap._merge_metadata_fields(record, None, {"serialization_format": "x"}, None, None)
    assert record == {"a": 1}
    cap._merge_metadata_fields(record, "json", None, "5", "t")
    assert record["serialization_format"] == "json" and record["content_type"] == "t"


async def test_update_of_missing_and_expired_keys(cap, tmp_path):
    with pytest.raises(ValueError, match=f"^{NON_EXISTENT.format('k')}$".replace("(", "\\(").replace(")", "\\)")):
        await cap.update("k", b"x")
    assert list(cap._key_locks) == ["k"]
    await cap.create("e", b"x", ttl=0)
    with pytest.raises(ValueError, match="Cannot update non-existent file key 'e'"):
        await cap.update("e", b"y")
    assert files_under(tmp_path / "root") == []


async def test_successful_update_leaves_no_temporary_or_backup(cap, tmp_path):
    await cap.create("d/k", "old")
    await cap.update("d/k", "new")
    assert await cap.retrieve("d/k") == "new"
    assert files_under(tmp_path / "root") == ["v1/d/k.gz", "v1_metadata/d/k.json"]


def _write_by_hand(cap, key, value, record):
    """Store a file without the capability (for names it cannot write)."""
    import gzip

    path = os.path.join(cap.current_version_dir, key + ".gz")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(gzip.compress(value))
    path = os.path.join(cap.metadata_dir, key + ".json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").write(json.dumps(record))


async def test_failed_record_commit_leaves_old_files(cap, tmp_path):
    # A key whose temporary payload path ("<key>.gz.<32-character id>") just fits
    # the system's path limit while the temporary record's, 11 bytes longer
    # ("_metadata", ".json"), does not. Each part stays short enough to be named.
    longest = os.pathconf(cap.current_version_dir, "PC_PATH_MAX") - 1
    length = longest - len(cap.current_version_dir) - 1 - len(".gz.") - 32
    parts = []
    while length > 201:
        parts.append("d" * 200)
        length -= 201
    key = "/".join(parts + ["k" * length])
    _write_by_hand(cap, key, b"old", {"a": 1, "expire_time": None, "serialization_format": "bytes", "content_type": None})
    before = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    with pytest.raises(OSError):
        await cap.update(key, b"new", metadata={"a": 2})
    after = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    assert after == before
    assert await cap.retrieve(key) == b"old"


async def test_failed_record_rename_on_create_removes_the_new_payload(cap, tmp_path):
    os.makedirs(os.path.join(cap.metadata_dir, "k.json", "occupied"))
    with pytest.raises(OSError):
        await cap.create("k", b"x")
    assert files_under(tmp_path / "root") == []


async def test_concurrent_updates_merge_both_entries(cap):
    await cap.create("k", b"x")
    await asyncio.gather(cap.update("k", metadata={"a": 1}), cap.update("k", metadata={"b": 2}),
                         cap.update("k", value=b"y"))
    meta = await cap.retrieve_metadata("k")
    assert meta["a"] == 1 and meta["b"] == 2
    assert await cap.retrieve("k") == b"y"


async def test_concurrent_creates_one_wins_whole(cap):
    results = await asyncio.gather(*(cap.create("k", f"v{i}", metadata={"who": i}) for i in range(5)),
                                   return_exceptions=True)
    winners = [i for i, r in enumerate(results) if r is None]
    assert len(winners) == 1
    assert all(isinstance(r, ValueError) for r in results if r is not None)
    assert await cap.retrieve("k") == f"v{winners[0]}"
    assert (await cap.retrieve_metadata("k"))["who"] == winners[0]


async def test_delete_racing_an_update_stays_deleted(cap, tmp_path):
    await cap.create("k", b"x")
    update = asyncio.ensure_future(cap.update("k", b"y" * 100000, metadata={"a": 1}))
    await asyncio.sleep(0)
    await cap.delete("k")
    await update
    assert not await cap.exists("k")
    assert files_under(tmp_path / "root") == []


async def test_cancelled_update_and_create_leave_files_as_they_were(cap, tmp_path):
    big = os.urandom(4 << 20)
    await cap.create("k", b"old")
    before = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    for op in (cap.update("k", big), cap.create("n", big)):
        task = asyncio.ensure_future(op)
        await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    # Give the abandoned jobs time to undo their temporary files.
    for _ in range(200):
        files = files_under(tmp_path / "root")
        if len(files) == 2:
            break
        await asyncio.sleep(0.01)
    after = {p: open(tmp_path / "root" / p, "rb").read() for p in files_under(tmp_path / "root")}
    assert after == before
    await cap.update("k", b"again")  # the lock was given back
    assert await cap.retrieve("k") == b"again"


async def test_unreadable_record_counts_as_absent(cap):
    await cap.create("k", b"x")
    for text in ("not json", "[1, 2]"):
        open(cap._get_metadata_path("k"), "w").write(text)
        assert await cap.retrieve_metadata("k") is None and not await cap.exists("k")
        assert await cap._read_metadata_raw("k") is None
    await cap.create("k", b"y")
    assert await cap.retrieve("k") == b"y"


async def test_expired_record_is_returned_raw(cap):
    await cap.create("k", b"x", ttl=-1)
    raw = await cap._read_metadata_raw("k")
    assert raw["expire_time"] < time.time()
    assert os.path.exists(cap._get_payload_path("k"))


async def test_delete_keys_in_order(cap, caplog):
    for k in ("a", "b"):
        await cap.create(k, b"x")
    with pytest.raises(ValueError, match="^File key cannot be empty.$"):
        await cap.delete(["a", "", "b"])
    assert not await cap.exists("a") and await cap.exists("b")
    with caplog.at_level(logging.DEBUG):
        await cap.delete("never")
    assert "Failed to remove file '" in caplog.text
    with pytest.raises(TypeError):
        await cap.delete(5)


async def test_text_expire_time_fails_one_read_but_not_listing(cap, caplog):
    await cap.create("good", b"x")
    await cap.create("bad", b"y")
    path = cap._get_metadata_path("bad")
    record = json.load(open(path))
    record["expire_time"] = "tomorrow"
    open(path, "w").write(json.dumps(record))
    with pytest.raises(TypeError):
        await cap.retrieve_metadata("bad")
    with caplog.at_level(logging.WARNING):
        assert list(await cap.list()) == ["good"]
    assert "Skipping file key 'bad'" in caplog.text
    assert sorted(await cap.list(include_expired=True)) == ["bad", "good"]


async def test_failed_record_rename_puts_the_old_payload_back(make_cap, tmp_path):
    from vorn_datastore.data_store.file_system.file import FileSystemFileCapability

    class Sabotaged(FileSystemFileCapability):
        """Reading the format (between the record read and the write) turns the
        record path into a directory, so the record's rename fails after the
        new payload is in place."""

        armed = False

        @property
        def serialization_format(self):
            if self.armed:
                path = self._get_metadata_path("k")
                os.remove(path)
                os.makedirs(os.path.join(path, "occupied"))
            return self._format

        @serialization_format.setter
        def serialization_format(self, value):
            self._format = value

    cap = Sabotaged(str(tmp_path / "root"))
    await cap.create("k", b"old")
    old_payload = open(cap._get_payload_path("k"), "rb").read()
    cap.armed = True
    with pytest.raises(OSError) as info:
        await cap.update("k", b"new")
    assert info.value.filename2 == cap._get_metadata_path("k")  # the record's rename failed
    cap.armed = False
    assert open(cap._get_payload_path("k"), "rb").read() == old_payload
    assert [p for p in files_under(tmp_path / "root") if ".tmp" in p or ".bak." in p] == []


async def test_reader_never_removes_a_newer_create(cap):
    for i in range(30):
        await cap.create(f"k{i}", b"old", ttl=-1)
        reader = asyncio.ensure_future(cap.retrieve_metadata(f"k{i}"))
        writer = asyncio.ensure_future(cap.create(f"k{i}", b"new"))
        await asyncio.gather(reader, writer)
        assert await cap.retrieve(f"k{i}") == b"new"


async def test_reads_never_pair_one_commits_record_with_anothers_payload(cap, caplog):
    # Updates switch the encoding on every commit; a reader that paired the
    # record of one commit with the payload of another would decode by the
    # wrong marker (or meet the payload moved aside).
    values = [b"raw bytes", "some text", {"j": [1, 2]}]
    await cap.create("k", values[0])
    seen = []

    async def reader():
        for _ in range(300):
            seen.append(await cap.retrieve("k"))

    async def writer():
        for i in range(300):
            await cap.update("k", values[i % 3])

    with caplog.at_level(logging.WARNING):
        await asyncio.gather(*(reader() for _ in range(8)), writer())
    assert all(v in values for v in seen), [v for v in seen if v not in values][:3]
    assert "Corrupt or missing payload" not in caplog.text
