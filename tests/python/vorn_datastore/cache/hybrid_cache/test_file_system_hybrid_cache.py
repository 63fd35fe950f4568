"""The key-value cache on the local disk: the files it writes (byte for byte),
atomic replacement, expiry on read and on listing, broken records, keys that
name no file, the collected delete error, and a root shared with other
content (only the cache's own marked version directories are ever removed)."""

import asyncio
import base64
import gzip
import json
import logging
import os
import pickle
import random
import string
import time
import zlib

import pytest

from vorn_datastore.cache.hybrid_cache import FileSystemHybridCache

VALUES = [
    ("text", "héllo 🌍"),
    ("mapping", {"b": [1, 2.5, None, True], "a": {"nested": "x"}}),
    ("number", 42),
    ("list", [1, "two", [3]]),
    # a payload past what is read on the loop thread: read on a worker
    ("large", "".join(random.Random(1).choices(string.printable, k=120_000))),
]


class Clock:
    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(time, "time", clock)
    return clock


def listing(path):
    return sorted(os.listdir(path))


@pytest.mark.parametrize("fmt,ext", [("json", "json.gz"), ("pickle", "pkl.gz")])
@pytest.mark.parametrize("name,value", VALUES, ids=[v[0] for v in VALUES])
async def test_values_round_trip_in_the_written_layout(tmp_path, fmt, ext, name, value):
    cache = FileSystemHybridCache(str(tmp_path), serialization_format=fmt)
    await cache.store("k", value)
    assert await cache.retrieve("k") == value
    payload = gzip.decompress((tmp_path / "1.0.0" / f"k.{ext}").read_bytes())
    assert payload == (json.dumps(value).encode() if fmt == "json" else pickle.dumps(value))
    assert (tmp_path / "1.0.0" / "_metadata" / "k.json").read_text() == '{"expire_time": null}'
    assert [n for n in listing(tmp_path / "1.0.0") if n.startswith("temp_")] == []


async def test_pickle_keeps_a_set_and_a_stored_none_is_a_hit(tmp_path):
    cache = FileSystemHybridCache(str(tmp_path), serialization_format="pickle")
    await cache.store("s", {1, 2})
    await cache.store("n", None)
    assert await cache.retrieve("s") == {1, 2}
    assert await cache._lookup("n") == (None,)
    assert await cache._lookup("missing") is None


@pytest.mark.parametrize("ttl,expected", [(None, None), (0, None), (60, 1_000_060.0)])
async def test_record_holds_the_expiry(tmp_path, clock, ttl, expected):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("k", "v", ttl)
    record = json.loads((tmp_path / "1.0.0" / "_metadata" / "k.json").read_text())
    assert record == {"expire_time": expected}


@pytest.mark.parametrize("via", ["retrieve", "retrieve_all_keys"])
@pytest.mark.parametrize("later", [60, 61])  # equal to the expiry counts as expired
async def test_expired_entries_are_removed_on_read_and_listing(tmp_path, clock, via, later):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("old", "v", 60)
    await cache.store("keep", "w")
    clock.now += later
    if via == "retrieve":
        assert await cache.retrieve("old") is None
    else:
        assert await cache.retrieve_all_keys() == {"keep"}
    assert listing(tmp_path / "1.0.0") == [".hybrid_cache_version", "_metadata", "keep.json.gz"]
    assert listing(tmp_path / "1.0.0" / "_metadata") == ["keep.json"]


@pytest.mark.parametrize("record", ["not json", "[1, 2]", '{"expire_time": "soon"}', '{"expire_time": [1]}'])
async def test_broken_records_are_dropped_and_the_listing_goes_on(tmp_path, caplog, record):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("a", 1)
    await cache.store("broken", 2)
    await cache.store("z", 3)
    (tmp_path / "1.0.0" / "_metadata" / "broken.json").write_text(record)
    assert await cache.retrieve("broken") is None  # a read leaves the files
    assert (tmp_path / "1.0.0" / "broken.json.gz").exists()
    with caplog.at_level(logging.INFO):
        assert await cache.retrieve_all_keys() == {"a", "z"}
    assert "Failed to load metadata for key 'broken' due to" in caplog.text
    assert not (tmp_path / "1.0.0" / "broken.json.gz").exists()
    assert not (tmp_path / "1.0.0" / "_metadata" / "broken.json").exists()


@pytest.mark.parametrize("which", ["payload", "record"])
async def test_a_fifo_in_place_of_a_file_is_a_logged_miss_not_a_hang(tmp_path, caplog, which):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("k", 1)
    path = tmp_path / "1.0.0" / ("k.json.gz" if which == "payload" else "_metadata/k.json")
    path.unlink()
    os.mkfifo(path)  # no writer: a blocking read would wait forever
    with caplog.at_level(logging.INFO):
        assert await cache.retrieve("k") is None
    assert "Failed to load cache data for key 'k' due to" in caplog.text
    assert "Not a regular file" in caplog.text


async def test_listing_skips_foreign_entries_and_keeps_them(tmp_path, caplog):
    cache = FileSystemHybridCache(str(tmp_path))
    meta = tmp_path / "1.0.0" / "_metadata"
    (meta / "sub").mkdir()
    (meta / "notes.txt").write_text("x")
    await cache.store("a.json", 1)
    with caplog.at_level(logging.DEBUG):
        assert await cache.retrieve_all_keys() == {"a.json"}
    assert "Skipping non-file entry 'sub'" in caplog.text
    assert "Skipping non-json file entry 'notes.txt'" in caplog.text
    assert (meta / "notes.txt").exists() and (meta / "sub").is_dir()


@pytest.mark.parametrize("key", ["a/b", "../escape", "/abs/path"])
async def test_keys_with_a_slash_are_refused_and_absent(tmp_path, key):
    outside = tmp_path / "outside"
    cache = FileSystemHybridCache(str(tmp_path / "root"))
    (tmp_path / "root" / "1.0.0" / "a").mkdir()
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(FileNotFoundError):
        await cache.store(key, "v")
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before
    assert await cache.retrieve(key) is None
    await cache.delete(key)  # absent: warnings only
    assert not outside.exists()


class Unserialisable:
    pass


class BadRecordCache(FileSystemHybridCache):
    """Writes a record that has no JSON form, so the record write fails."""

    def _save_cache_metadata(self, key, value):
        return super()._save_cache_metadata(key, {**value, "bad": object()})


@pytest.mark.parametrize("failing", ["payload", "metadata"])
async def test_a_failed_write_leaves_no_temporary_file_and_the_old_pair(tmp_path, caplog, failing):
    await FileSystemHybridCache(str(tmp_path)).store("k", "old", 60)
    version = tmp_path / "1.0.0"
    old_payload = (version / "k.json.gz").read_bytes()
    old_record = (version / "_metadata" / "k.json").read_text()
    if failing == "payload":
        cache = FileSystemHybridCache(str(tmp_path))
        value, message = Unserialisable(), "Failed to save cache data for key 'k' due to"
    else:
        cache = BadRecordCache(str(tmp_path))
        value, message = "new", "Failed to save cache metadata for key 'k' due to"
    with caplog.at_level(logging.INFO), pytest.raises(TypeError):
        await cache.store("k", value)
    assert message in caplog.text
    names = listing(version) + listing(version / "_metadata")
    assert not [n for n in names if n.startswith("temp_")]
    assert (version / "_metadata" / "k.json").read_text() == old_record
    if failing == "payload":
        assert (version / "k.json.gz").read_bytes() == old_payload
    else:  # the new payload is taken back; the old record stays
        assert not (version / "k.json.gz").exists()


async def test_delete_collects_failures_and_finishes_the_other_removals(tmp_path):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("a", 1)
    await cache.store("b", 2)
    version = tmp_path / "1.0.0"
    (version / "a.json.gz").unlink()
    (version / "a.json.gz").mkdir()  # a directory cannot be removed as a file
    with pytest.raises(Exception) as raised:
        await cache.delete(["a", "b"])
    message = str(raised.value)
    assert message.startswith("Failed to delete cache data for: [{'key': 'a', 'file_path': ")
    assert str(version / "a.json.gz") in message and message.count("'key'") == 1
    assert listing(version / "_metadata") == []
    assert listing(version) == [".hybrid_cache_version", "_metadata", "a.json.gz"]


async def test_a_shared_root_keeps_unrelated_content(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "main.py").write_text("print()")
    (tmp_path / "notes.txt").write_text("keep")
    old = FileSystemHybridCache(str(tmp_path), cache_version="0.9")
    await old.store("k", "v")
    new = FileSystemHybridCache(str(tmp_path), cache_version="1.0")  # removes its own other version only
    assert listing(tmp_path) == ["1.0", "notes.txt", "src"]
    await new.store("k", "v")
    await new.clear()
    assert listing(tmp_path) == ["1.0", "notes.txt", "src"]
    assert listing(tmp_path / "1.0") == [".hybrid_cache_version", "_metadata"]
    assert listing(tmp_path / "1.0" / "_metadata") == []
    assert (tmp_path / "src" / "main.py").read_text() == "print()"


async def test_reopening_the_same_version_finds_the_entries(tmp_path):
    await FileSystemHybridCache(str(tmp_path)).store("k", [1])
    again = FileSystemHybridCache(str(tmp_path / "."))
    assert await again.retrieve("k") == [1]
    assert await again.retrieve_all_keys() == {"k"}


@pytest.mark.parametrize("fmt", ["yaml", "JSON"])
def test_unknown_format_is_refused(tmp_path, fmt):
    with pytest.raises(ValueError, match=f"^Invalid serialization format: {fmt}$"):
        FileSystemHybridCache(str(tmp_path), serialization_format=fmt)


async def test_other_format_entries_read_as_missing(tmp_path):
    await FileSystemHybridCache(str(tmp_path)).store("k", 1)
    pickled = FileSystemHybridCache(str(tmp_path), serialization_format="pickle")
    assert await pickled.retrieve("k") is None
    assert await pickled.retrieve_all_keys() == {"k"}


def test_the_package_exports_the_caches_in_order():
    import vorn_datastore.cache.hybrid_cache as package

    assert package.__all__ == ["FileSystemHybridCache", "InMemoryHybridCache", "ObjectStorageHybridCache",
                               "RedisHybridCache"]


# --- hostile keys, planted links, concurrent writers, cache versions -------------------


@pytest.mark.parametrize("key", ["victim.json.gz\x00x", "victim\x00", "\x00", "k.json\x00"])
@pytest.mark.parametrize("operation", ["store", "retrieve", "delete"])
async def test_a_key_holding_nul_is_refused_and_names_no_other_entry(tmp_path, key, operation):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("victim", "mine", 60)
    await cache.store("k", "kept")
    version = tmp_path / "1.0.0"
    before = {p: p.read_bytes() for p in version.rglob("*") if p.is_file()}
    call = {"store": lambda: cache.store(key, "attacker", 1), "retrieve": lambda: cache.retrieve(key),
            "delete": lambda: cache.delete([key])}[operation]
    with pytest.raises(ValueError, match="^Cache key cannot contain a NUL character.$"):
        await call()
    assert {p: p.read_bytes() for p in version.rglob("*") if p.is_file()} == before
    assert await cache.retrieve("victim") == "mine" and await cache.retrieve("k") == "kept"


async def test_a_link_planted_at_the_old_temporary_name_is_not_written_through(tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    root = tmp_path / "root"
    cache = FileSystemHybridCache(str(root))
    version = root / "1.0.0"
    os.symlink(outside, version / "temp_victim.json.gz")
    os.symlink(outside, version / "_metadata" / "temp_victim.json")
    await cache.store("victim", "value")
    assert outside.read_text() == "precious"
    assert await cache.retrieve("victim") == "value"


@pytest.mark.parametrize("planted", ["payload", "record"])
async def test_an_entry_file_that_is_a_link_is_not_read_through(tmp_path, caplog, planted):
    root = tmp_path / "root"
    elsewhere = FileSystemHybridCache(str(tmp_path / "other"))
    await elsewhere.store("victim", "secret outside the cache")
    cache = FileSystemHybridCache(str(root))
    await cache.store("victim", "own")
    name = "victim.json.gz" if planted == "payload" else "_metadata/victim.json"
    (root / "1.0.0" / name).unlink()
    os.symlink(tmp_path / "other" / "1.0.0" / name, root / "1.0.0" / name)
    with caplog.at_level(logging.INFO):
        assert await cache.retrieve("victim") is None
    assert "Failed to load cache data for key 'victim' due to [Errno 40]" in caplog.text


async def test_storing_a_key_keeps_the_entry_of_temp_key(tmp_path):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("temp_K", "other entry")
    await cache.store("K", "value")
    assert await cache.retrieve("temp_K") == "other entry" and await cache.retrieve("K") == "value"
    assert await cache.retrieve_all_keys() == {"K", "temp_K"}


WRITER = """
import asyncio, sys
from vorn_datastore.cache.hybrid_cache import FileSystemHybridCache

async def main(root, n):
    cache = FileSystemHybridCache(root)
    failures = 0
    for i in range(300):
        try:
            await cache.store("shared", {"writer": n, "i": i, "pad": "x" * 2000})
        except Exception:
            failures += 1
    print(failures)

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


async def test_four_writer_processes_on_one_key_never_fail_and_readers_never_miss(tmp_path):
    import subprocess
    import sys

    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("shared", {"writer": -1, "i": -1, "pad": ""})
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path), str(n)], stdout=subprocess.PIPE,
                                text=True) for n in range(4)]
    reads = misses = 0
    while any(w.poll() is None for w in writers) or reads < 200:
        got = await cache.retrieve("shared")
        reads += 1
        misses += got is None
    assert [int(w.communicate()[0]) for w in writers] == [0, 0, 0, 0]
    assert misses == 0, f"{misses} of {reads} reads missed an entry that always existed"
    names = listing(tmp_path / "1.0.0") + listing(tmp_path / "1.0.0" / "_metadata")
    assert [n for n in names if n.startswith("temp_")] == []


@pytest.mark.parametrize("version", ["", ".", "..", "a/../..", "a/b", "/abs", "v\x00"])
def test_a_cache_version_that_is_no_plain_directory_name_is_refused(tmp_path, version):
    (tmp_path / "users_file").write_text("keep")
    with pytest.raises(ValueError, match=r"^Invalid cache version: .* \(one directory name"):
        FileSystemHybridCache(str(tmp_path / "root"), cache_version=version)
    assert listing(tmp_path) == ["users_file"]


@pytest.mark.parametrize("version", ["2", "v1.0", "...", "..a", "ü"])
async def test_plain_cache_versions_are_accepted(tmp_path, version):
    cache = FileSystemHybridCache(str(tmp_path), cache_version=version)
    await cache.store("k", 1)
    await cache.clear()
    assert listing(tmp_path) == [version] and await cache.retrieve("k") is None


# --- the stored layout, read and written ------------------------------------------------

# An entry as the cache wrote it on 2026-12-20 (payload: gzip of the JSON text
# at level 9; record: the JSON object), kept to show that entries written
# before still read the same.
STORED_PAYLOAD = (
    "H4sIAAAAAAACAw3KPQ6DMAwG0Kt88oqLnKIi4Cq4AwJXHUL4aaIKIe5Olje9k4bw+9tOHeirScRa7xdomppqzH5kgtKmBFVoIAaFfHvHeJYvRkjeM+"
    "KejPGQUhjOCle/87N5jUe+53Xd9ZY8o2YAAAA="
)
STORED_VALUE = {"answer": 'héllo 🌍 "q" \\ \n', "n": [1, 2.5, None, True, -0.0, 1e16], "empty": {}}


@pytest.mark.parametrize("record,live", [
    ('{"expire_time": null}', True),
    ('{"expire_time": 1797779097.8369615}', True),
    ('{"expire_time": 2000000}', True),
    ('{"expire_time": 1e300}', True),
    ('{"expire_time": 999999.5}', False),
    ('{"expire_time": -1}', False),
    ('{"expire_time": 1000000}', False),  # equal to now: expired
    # other forms than the cache writes are read by json.loads all the same
    ('{ "expire_time" : null }', True),
    ('{"expire_time": null, "note": "x"}', True),
    ('{"note": "x"}', True),
    ('\n{"expire_time": 1E+9}\n', True),
])
async def test_an_entry_of_todays_layout_reads_back(tmp_path, clock, record, live):
    cache = FileSystemHybridCache(str(tmp_path))
    (tmp_path / "1.0.0" / "stored today.json.gz").write_bytes(base64.b64decode(STORED_PAYLOAD))
    (tmp_path / "1.0.0" / "_metadata" / "stored today.json").write_text(record)
    assert await cache.retrieve("stored today") == (STORED_VALUE if live else None)
    assert await cache.retrieve_all_keys() == ({"stored today"} if live else set())


async def test_a_write_gives_todays_layout(tmp_path):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("stored today", STORED_VALUE)
    payload = (tmp_path / "1.0.0" / "stored today.json.gz").read_bytes()
    assert gzip.decompress(payload) == gzip.decompress(base64.b64decode(STORED_PAYLOAD))
    assert payload[:4] == b"\x1f\x8b\x08\x00"  # one gzip member, no name or other optional fields
    assert (tmp_path / "1.0.0" / "_metadata" / "stored today.json").read_bytes() == b'{"expire_time": null}'


class Text(str):
    pass


class Mapping(dict):
    pass


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# Values whose payload must be exactly json.dumps's text: escapes, every kind
# of text, numbers at their edges, and values the cache leaves to json.dumps
# (subclasses, keys that are not text, deep nesting).
JSON_VALUES = [
    "plain",
    "",
    'quote " backslash \\ slash / tab \t newline \n return \r \b \f \x00 \x1f \x7f',
    "latin é ÿ",
    "bmp \u20ac \uffff",
    "astral \U0001f30d \U0010ffff",
    "lone \ud800 surrogate",
    0, -1, 2**63 - 1, -(2**63), 2**64, -(2**70),
    0.0, -0.0, 0.1, 1e16, 1e15, 1.5e-5, 1e-4, 123456789.125, 5e-324, 1.7976931348623157e308,
    float("nan"), float("inf"), float("-inf"),
    True, False, None,
    [], {}, (), [1, (2, 3), {"a": []}],
    {"b": 1, "a": 2, "é": {"x": None}},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key"},
    Text("text subclass"), Mapping(a=1), [Text("x")],
    nested(63), nested(64), nested(200),
]


@pytest.mark.parametrize("value", JSON_VALUES, ids=range(len(JSON_VALUES)))
async def test_the_payload_is_json_dumps_text(tmp_path, value):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("k", value)
    text = gzip.decompress((tmp_path / "1.0.0" / "k.json.gz").read_bytes())
    assert text == json.dumps(value).encode()
    assert json.dumps(await cache.retrieve("k")) == json.dumps(json.loads(text))


@pytest.mark.parametrize("value,error", [
    ({"s": {1, 2}}, TypeError),
    ([object()], TypeError),
    ({(1, 2): "tuple key"}, TypeError),
    (2**20000, ValueError),  # past the interpreter's digit limit
], ids=["set", "object", "tuple key", "long int"])
async def test_a_value_without_json_text_fails_as_json_dumps_fails(tmp_path, value, error):
    cache = FileSystemHybridCache(str(tmp_path))
    with pytest.raises(error):
        json.dumps(value)
    with pytest.raises(error):
        await cache.store("k", value)
    assert listing(tmp_path / "1.0.0") == [".hybrid_cache_version", "_metadata"]


def test_a_circular_value_fails_as_json_dumps_fails(tmp_path):
    cache = FileSystemHybridCache(str(tmp_path))
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        asyncio.run(cache.store("k", loop))


@pytest.mark.parametrize("payload,message", [
    (b"", "Failed to load cache data for key 'k' due to"),
    (b"not gzip", "Not a gzipped file"),
    (None, "[Errno 21]"),  # a directory at the payload's name
])
async def test_an_unreadable_payload_is_a_logged_miss(tmp_path, caplog, payload, message):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("k", 1)
    path = tmp_path / "1.0.0" / "k.json.gz"
    path.unlink()
    if payload is None:
        path.mkdir()
    else:
        path.write_bytes(payload)
    with caplog.at_level(logging.INFO):
        assert await cache.retrieve("k") is None
    assert message in caplog.text


def padded_member(data: bytes, size: int) -> bytes:
    """One gzip member of `data`, `size` bytes long: padded through its header's extra field."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = packer.compress(data) + packer.flush()
    trailer = zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little")
    extra = size - 10 - 2 - len(body) - len(trailer)
    return b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff" + extra.to_bytes(2, "little") + b"p" * extra + body + trailer


# the pair's length about where reads move to a worker thread (64 KiB; the
# record is 21 bytes)
@pytest.mark.parametrize("size", [100, 64 * 1024 - 22, 64 * 1024 - 21, 64 * 1024 - 20, 64 * 1024 + 10])
async def test_entries_about_the_inline_read_length_read_back(tmp_path, size):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("k", "x")
    payload = tmp_path / "1.0.0" / "k.json.gz"
    payload.write_bytes(padded_member(json.dumps("x" * 10).encode(), size))
    assert len(payload.read_bytes()) == size
    assert await cache.retrieve("k") == "x" * 10


async def test_debug_messages_are_logged_when_debug_is_on(tmp_path, caplog):
    cache = FileSystemHybridCache(str(tmp_path))
    await cache.store("quiet", 1)  # the logger's answer for debug is cached as off
    with caplog.at_level(logging.DEBUG):
        await cache.store("k", 1)
    assert "Successfully saved cache data for key 'k'" in caplog.text
    assert "Successfully saved cache metadata for key 'k'" in caplog.text
    assert "Successfully stored cache data for key 'k'" in caplog.text
    assert "'quiet'" not in caplog.text
