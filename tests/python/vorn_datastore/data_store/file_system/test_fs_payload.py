"""Payload encoding: values, markers, gzip and the refusal of pickles in "json" stores."""

import gzip
import json
import logging
import pickle

import pytest


class Bytes(bytes):
    pass


class Text(str):
    pass


# value, format, expected marker, expected value back
VALUES = [
    (b"raw\x00\xff", "json", "bytes", b"raw\x00\xff"),
    (b"", "json", "bytes", b""),
    (Bytes(b"sub"), "json", "bytes", b"sub"),
    ("héllo ✓", "json", "str", "héllo ✓"),
    ("", "pickle", "str", ""),
    (Text("sub"), "pickle", "str", "sub"),
    ((1, "a"), "json", "json", [1, "a"]),
    ({1: "a", "b": None}, "json", "json", {"1": "a", "b": None}),
    (None, "json", "json", None),
    ([1.5, float("inf")], "json", "json", [1.5, float("inf")]),
    (bytearray(b"ab"), "pickle", "pickle", bytearray(b"ab")),
    ((1, "a"), "pickle", "pickle", (1, "a")),
    ({1: "a"}, "pickle", "pickle", {1: "a"}),
    (None, "pickle", "pickle", None),
]


@pytest.mark.parametrize("value, fmt, marker, back", VALUES)
async def test_value_round_trips_with_its_marker(make_cap, value, fmt, marker, back):
    cap = make_cap(serialization_format=fmt)
    await cap.create("k", value)
    got = await cap.retrieve("k")
    assert got == back and type(got) is type(back)
    assert (await cap.retrieve_metadata("k"))["serialization_format"] == marker
    data, enc = cap._serialize_value(value)
    assert enc == marker
    assert cap._deserialize_value(gzip.decompress(data), enc) == back


async def test_bytearray_has_no_json_form_and_nothing_is_written(cap, tmp_path):
    with pytest.raises(TypeError):
        await cap.create("k", bytearray(b"x"))
    assert not await cap.exists("k")
    assert not any(p.is_file() for p in (tmp_path / "root").rglob("*"))


async def test_payload_is_one_gzip_member_of_the_encoded_bytes(cap):
    await cap.create("k", {"a": [1, "é"]})
    raw = open(cap._get_payload_path("k"), "rb").read()
    assert gzip.decompress(raw) == json.dumps({"a": [1, "é"]}).encode()
    assert gzip.decompress(cap._serialize_value(b"")[0]) == b""


async def test_pickle_record_under_a_json_store_is_refused_as_corrupt(make_cap, caplog, tmp_path):
    ran = tmp_path / "ran"

    class Boom:
        def __reduce__(self):
            return (open, (str(ran), "w"))

    writer = make_cap(serialization_format="pickle")
    await writer.create("k", Boom.__new__(Boom))
    reader = make_cap()
    with caplog.at_level(logging.WARNING):
        assert await reader.retrieve("k") is None
    assert not ran.exists()
    assert "Corrupt or missing payload file for key 'k'" in caplog.text
    with pytest.raises(pickle.UnpicklingError):
        reader._deserialize_value(pickle.dumps(1), "pickle")
    # The pickle store itself loads it: that is what the refusal guards against.
    await writer.retrieve("k")
    assert ran.exists()


async def test_missing_marker_follows_the_store_format(make_cap):
    cap = make_cap()
    await cap.create("k", [1, 2])
    meta_path = cap._get_metadata_path("k")
    record = json.load(open(meta_path))
    del record["serialization_format"]
    open(meta_path, "w").write(json.dumps(record))
    assert await cap.retrieve("k") == [1, 2]
    assert cap._deserialize_value(b"[3]", None) == [3]
    assert make_cap(serialization_format="pickle")._deserialize_value(pickle.dumps((3,)), "other") == (3,)


@pytest.mark.parametrize(
    "payload, expect",
    [
        (b"not gzip at all", "warning"),
        (gzip.compress(b"[1, 2]")[:-12], "error"),  # cut before its end marker
        (gzip.compress(b"{bad json"), "warning"),
        (gzip.compress(b"\xff\xfe"), "error"),  # not UTF-8
    ],
    ids=["not-gzip", "truncated", "bad-json", "bad-utf8"],
)
async def test_corrupt_payloads(cap, caplog, payload, expect):
    await cap.create("k", [1, 2])
    open(cap._get_payload_path("k"), "wb").write(payload)
    if expect == "warning":
        with caplog.at_level(logging.WARNING):
            assert await cap.retrieve("k") is None
        assert "Corrupt or missing payload file for key 'k': " in caplog.text
    else:
        with pytest.raises(RuntimeError, match="^Failed to retrieve file content for key 'k': ") as info:
            await cap.retrieve("k")
        assert info.value.__cause__ is not None
        assert "Unexpected I/O error reading payload file for key 'k'" in caplog.text
    assert await cap.exists("k")  # nothing is removed for a read failure


async def test_multi_member_payload_and_record_without_payload(cap, caplog):
    await cap.create("k", "ab")
    open(cap._get_payload_path("k"), "wb").write(gzip.compress(b"a") + gzip.compress(b"b") + b"\0\0")
    assert await cap.retrieve("k") == "ab"
    import os

    os.remove(cap._get_payload_path("k"))
    with caplog.at_level(logging.DEBUG):
        assert await cap.retrieve("k") is None
    assert "payload" not in caplog.text
    assert await cap.exists("k")
