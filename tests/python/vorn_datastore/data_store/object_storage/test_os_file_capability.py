"""The object-storage capability against the S3 engine: the bucket check,
generations, listing by text prefix, failed and cancelled writes, missing and
corrupt objects, refused pickles and records the listing must skip."""

import asyncio
import gzip
import io
import json
import logging
import pickle
import re
import threading

import pytest

from os_helpers import drop_bucket

pytestmark = pytest.mark.engine("minio")


def put(raw, bucket, name, data):
    raw.put_object(bucket, name, io.BytesIO(data), len(data))


# -- bucket -------------------------------------------------------------------------------


async def test_concurrent_first_calls_check_the_bucket_once(cap):
    calls = []
    check = cap._initialize_bucket
    cap._initialize_bucket = lambda: (calls.append(1), check())[1]
    await asyncio.gather(*(cap.exists(f"k{i}") for i in range(8)))
    await cap.list()
    assert len(calls) == 1 and cap._initialized


async def test_a_missing_bucket_is_refused_or_created(make_cap, raw, bucket):
    name = bucket + "-late"
    cap = make_cap(bucket_name=name)
    try:
        with pytest.raises(RuntimeError, match=f"^Failed to initialize object storage file bucket '{name}'$"):
            await cap.retrieve("k")
        assert not cap._initialized
        raw.make_bucket(name)
        assert await cap.retrieve("k") is None
        created = make_cap(bucket_name=name + "-new", create_bucket=True)
        await created.create("k", b"v")
        assert raw.bucket_exists(name + "-new")
    finally:
        drop_bucket(raw, name)
        drop_bucket(raw, name + "-new")


async def test_a_bucket_removed_after_the_check_is_a_failure_not_an_absent_file(cap, raw, bucket):
    await cap.create("k", b"v")
    drop_bucket(raw, bucket)
    for op in (cap.retrieve, cap.retrieve_metadata, cap.exists):
        with pytest.raises(RuntimeError, match="^Failed to retrieve metadata for key 'k': ") as failed:
            await op("k")
        assert failed.value.__cause__.code == "NoSuchBucket"
    raw.make_bucket(bucket)  # for the fixture's clean-up


async def test_a_wrong_secret_is_refused_by_the_client(make_cap, minio_info):
    from minio.error import S3Error

    cap = make_cap(secret_key="wrong-secret")
    with pytest.raises(S3Error) as refused:
        await cap.create("k", b"v")
    # a HEAD answer has no body, so the client names the signature refusal by its status
    assert refused.value.code in ("SignatureDoesNotMatch", "AccessDenied")
    assert "wrong-secret" not in str(refused.value)


# -- names and generations ----------------------------------------------------------------


async def test_objects_follow_the_naming_scheme(make_cap, objects):
    cap = make_cap(object_prefix="/tenant-a/files/", serialization_format="pickle")
    await cap.create("reports/q1.pdf", {"pages": 3})
    metadata, payload = objects()
    assert metadata == "tenant-a/files/1.0.0/_metadata/reports/q1.pdf.json"
    assert re.fullmatch(r"tenant-a/files/1\.0\.0/reports/q1\.pdf_\d{13}_[0-9a-f]{8}\.pkl\.gz", payload)
    record = await cap.retrieve_metadata("reports/q1.pdf")
    assert record == {"expire_time": None, "serialization_format": "pickle", "content_type": None,
                      "payload_object_name": payload}
    assert await cap.retrieve("reports/q1.pdf") == {"pages": 3}


async def test_record_text_and_system_entries(cap, raw, bucket):
    await cap.create("k", "v", metadata={"é": 1, "expire_time": 5, "z": float("nan")}, ttl="90")
    text = raw.get_object(bucket, "1.0.0/_metadata/k.json").read()
    record = json.loads(text)
    assert list(record) == ["é", "expire_time", "z", "serialization_format", "content_type", "payload_object_name"]
    assert text == json.dumps(record).encode("ascii") and b"\\u00e9" in text and b"NaN" in text
    assert record["expire_time"] > 5 + 1e9


async def test_update_writes_a_new_generation_and_removes_the_old(cap, objects):
    await cap.create("k", b"one")
    first = (await cap.retrieve_metadata("k"))["payload_object_name"]
    await cap.update("k", metadata={"tag": 1})
    assert (await cap.retrieve_metadata("k"))["payload_object_name"] == first
    for value in (0, "", b""):
        await cap.update("k", value)
        record = await cap.retrieve_metadata("k")
        assert record["payload_object_name"] != first and record["tag"] == 1
        assert objects() == sorted([record["payload_object_name"], "1.0.0/_metadata/k.json"])
        assert await cap.retrieve("k") == value
        first = record["payload_object_name"]


async def test_listing_selects_by_text_prefix(cap):
    for key in ("a", "a-b", "a/b", "a/bc", "a/b/c", "a/bc/d"):
        await cap.create(key, key)
    assert sorted(await cap.list(prefix="a/b")) == ["a/b", "a/b/c", "a/bc", "a/bc/d"]
    await cap.clear(prefix="a/bc")
    assert sorted(await cap.list()) == ["a", "a-b", "a/b", "a/b/c"]


async def test_clear_leaves_objects_no_record_names(cap, raw, bucket, objects):
    put(raw, bucket, "1.0.0/orphan_1_00000000.json.gz", b"x")
    put(raw, bucket, "elsewhere/thing", b"x")
    await cap.create("k", b"v")
    await cap.clear()
    assert objects() == ["1.0.0/orphan_1_00000000.json.gz", "elsewhere/thing"]


# -- failed writes leave nothing behind ---------------------------------------------------


@pytest.fixture
def denied_cap(make_cap, minio_info):
    from engines.support import unavailable

    if "denied_access_key" not in minio_info:
        unavailable("minio", "the engine was started without the user denied metadata writes")
    return make_cap(access_key=minio_info["denied_access_key"], secret_key=minio_info["denied_secret_key"])


async def test_a_refused_record_write_leaves_no_new_payload(cap, denied_cap, objects, caplog):
    from minio.error import S3Error

    with caplog.at_level(logging.ERROR):
        with pytest.raises(S3Error) as refused:
            await denied_cap.create("new", b"v")
    assert refused.value.code == "AccessDenied" and objects() == []
    assert "Failed to put metadata object '1.0.0/_metadata/new.json' in bucket" in caplog.text

    await cap.create("k", b"old", metadata={"m": 1})  # no payload name: the new payload still goes
    before = objects()
    for value in (b"new", None):
        with pytest.raises(S3Error):
            await denied_cap.update("k", value, metadata={"m": 2})
        assert objects() == before
    assert await cap.retrieve("k") == b"old" and (await cap.retrieve_metadata("k"))["m"] == 1


@pytest.mark.parametrize("bad", [dict(ttl="soon"), dict(metadata={"x": object()}), dict(metadata=["no", "map"]),
                                 dict(metadata={"expire_time": "tomorrow"}), dict(value=object())])
async def test_bad_input_writes_nothing(cap, objects, bad):
    args = {"value": b"v", **bad}
    with pytest.raises((ValueError, TypeError)):
        await cap.create("k", **args)
    assert objects() == []
    await cap.create("k", b"v")
    before = (objects(), await cap.retrieve_metadata("k"))
    with pytest.raises((ValueError, TypeError)):
        await cap.update("k", **args)
    assert (objects(), await cap.retrieve_metadata("k")) == before


class Gate:
    """Holds one kind of put (payload or record) on its worker thread until released."""

    def __init__(self, cap, suffix):
        self.entered, self.release = threading.Event(), threading.Event()
        real = cap._put_raw_object

        def put(name, data, content_type):
            if name.endswith(suffix):
                self.entered.set()
                self.release.wait(10)
            return real(name, data, content_type)

        cap._put_raw_object = put


async def cancel_while_held(gate, operation):
    task = asyncio.ensure_future(operation)
    while not gate.entered.is_set():
        await asyncio.sleep(0.01)
    task.cancel()
    await asyncio.sleep(0.05)
    assert not task.done()  # the cancellation waits for the job
    gate.release.set()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("held, committed", [(".gz", False), (".json", True)])
async def test_a_cancelled_create_commits_whole_or_leaves_nothing(cap, objects, held, committed):
    gate = Gate(cap, held)
    await cancel_while_held(gate, cap.create("k", b"v"))
    assert await cap.exists("k") is committed
    assert len(objects()) == (2 if committed else 0)


async def test_a_cancelled_update_keeps_the_old_file(cap, objects):
    await cap.create("k", b"old")
    before = objects()
    await cancel_while_held(Gate(cap, ".gz"), cap.update("k", b"new"))
    assert objects() == before and await cap.retrieve("k") == b"old"


# -- reading what is missing or corrupt ---------------------------------------------------


async def test_missing_and_corrupt_objects(cap, raw, bucket, caplog):
    with caplog.at_level(logging.DEBUG, logger="ObjectStorageFileCapability"):
        assert await cap.retrieve("never") is None
    assert caplog.records == []

    put(raw, bucket, "1.0.0/_metadata/bad.json", b"{not json")
    put(raw, bucket, "1.0.0/_metadata/arr.json", b"[1, 2]")
    with caplog.at_level(logging.WARNING):
        assert await cap.retrieve("bad") is None and not await cap.exists("arr")
    assert "Corrupt metadata object '1.0.0/_metadata/bad.json' for key 'bad'" in caplog.text
    await cap.create("bad", b"replaced")  # a corrupt record counts as absent
    assert await cap.retrieve("bad") == b"replaced"

    await cap.create("nopayload", b"v")
    raw.remove_object(bucket, (await cap.retrieve_metadata("nopayload"))["payload_object_name"])
    await cap.create("notgzip", b"v")
    put(raw, bucket, (await cap.retrieve_metadata("notgzip"))["payload_object_name"], b"plain bytes")
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        assert await cap.retrieve("nopayload") is None and await cap.retrieve("notgzip") is None
    assert "for key 'nopayload' not found: " in caplog.text
    assert "Corrupt payload object" in caplog.text and "for key 'notgzip'" in caplog.text
    assert await cap.exists("nopayload")


async def test_a_record_without_payload_name_or_marker_uses_the_defaults(cap, raw, bucket):
    put(raw, bucket, "1.0.0/_metadata/k.json", json.dumps({"expire_time": None}).encode())
    put(raw, bucket, "1.0.0/k.json.gz", gzip.compress(b'{"a": 1}'))
    assert await cap.retrieve("k") == {"a": 1}
    await cap.update("k", b"new")  # no old payload name: nothing else is removed
    assert raw.get_object(bucket, "1.0.0/k.json.gz").read()
    await cap.delete("k")
    assert await cap.retrieve("k") is None


async def test_only_a_missing_object_reads_as_absent(cap):
    await cap.exists("warm-up")

    def fail(name):
        raise OSError("404 Not Found (a proxy's page, not the store's answer)")

    cap._get_raw_object = fail
    with pytest.raises(RuntimeError, match="^Failed to retrieve metadata for key 'k': 404 Not Found") as failed:
        await cap.retrieve("k")
    assert isinstance(failed.value.__cause__, OSError)


async def test_pickle_records_load_only_under_a_pickle_store(make_cap, caplog):
    pickled, plain = make_cap(serialization_format="pickle"), make_cap()
    await pickled.create("p", {"x": {1, 2}})
    assert await pickled.retrieve("p") == {"x": {1, 2}}
    with caplog.at_level(logging.WARNING):
        assert await plain.retrieve("p") is None
    assert "Corrupt payload object" in caplog.text and "Pickle payloads are not loaded" in caplog.text
    assert pickle.loads(pickle.dumps(1)) == 1


async def test_a_record_whose_expiry_is_text_is_skipped_by_listings(cap, raw, bucket, caplog):
    from vorn_datastore.data_store.object_storage import ObjectStorageDataStore

    await cap.create("good", b"v")
    put(raw, bucket, "1.0.0/_metadata/odd.json", json.dumps({"expire_time": "tomorrow"}).encode())
    with caplog.at_level(logging.WARNING):
        assert list(await cap.list()) == ["good"]
    assert "Skipping file key 'odd'" in caplog.text
    assert set(await cap.list(include_expired=True)) == {"good", "odd"}
    store = ObjectStorageDataStore(cap.endpoint_url, bucket, cap._access_key, cap._secret_key).with_file()
    assert await store.get_size() == 1


async def test_delete_of_several_keys_stops_at_an_empty_one(cap):
    for key in ("a", "b"):
        await cap.create(key, b"v")
    with pytest.raises(ValueError, match="^File key cannot be empty.$"):
        await cap.delete(["a", "", "b"])
    assert list(await cap.list()) == ["b"]
    await cap.delete("b")
    await cap.delete([])
    assert await cap.list() == {}


async def test_a_failed_removal_is_logged_and_swallowed(cap, caplog):
    cap._get_client()  # built before the bucket name changes
    cap.bucket_name = "vorn-no-such-bucket-here"
    with caplog.at_level(logging.DEBUG):
        cap._remove_raw_object("x")
    assert "Failed to remove raw object 'x' from bucket 'vorn-no-such-bucket-here'" in caplog.text
