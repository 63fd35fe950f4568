"""The stored form of metadata in Chroma collections: scalars as they are,
everything else as a tagged JSON string written byte for byte as the host's
JSON writer writes it, and reading that restores it."""

import datetime
import json
import math

import pytest

from vorn_datastore.data_store.chroma.query import (
    deserialize_metadata,
    sanitize_metadata,
    serialize_metadata,
)

PREFIX = "__chroma_json:"


def tagged(value):
    return PREFIX + json.dumps({"__tag__": True, "data": value})


TAGGED_VALUES = [
    pytest.param(None, id="null"),
    pytest.param(["a", "b"], id="list"),
    pytest.param(("a", 1), id="tuple"),
    pytest.param({"b": 1, "a": 2}, id="member-order-kept"),
    pytest.param(["é", "日本", "😀", "\x7f", "\x01", "a\"b\\c/d", "\b\f\n\r\t"], id="escapes"),
    pytest.param([1.0, 0.1, 1e16, 1e-05, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308], id="floats"),
    pytest.param([float("nan"), float("inf"), float("-inf")], id="non-finite"),
    pytest.param([10**30, -(10**19), True, False, None], id="ints-bools"),
    pytest.param({1: "i", 2.5: "f", None: "n", False: "b"}, id="non-text-keys"),
    pytest.param({"deep": [{"x": [[], {}]}]}, id="nested"),
    pytest.param(["\ud800", "a\udfffb"], id="lone-surrogates"),
]


@pytest.mark.parametrize("value", TAGGED_VALUES)
def test_values_chroma_cannot_hold_are_tagged_as_the_json_writer_writes_them(value):
    stored = serialize_metadata({"k": value})
    assert stored == {"k": tagged(value)}
    assert sanitize_metadata({"k": value}, None) == stored


@pytest.mark.parametrize("value", [v.values[0] for v in TAGGED_VALUES if v.id not in ("tuple", "non-text-keys")])
def test_tagged_values_read_back_equal(value):
    back = deserialize_metadata(serialize_metadata({"k": value}))["k"]
    assert json.dumps(back) == json.dumps(value)  # NaN compares by its text
    if isinstance(value, list):
        assert [type(x) for x in back] == [type(x) for x in value]


def test_scalars_are_stored_and_read_unchanged_with_keys_in_order():
    metadata = {"s": "active", "n": 42, "f": 3.14, "one": 1.0, "b": True, "z": 0, "nan": float("nan")}
    stored = serialize_metadata(metadata)
    assert list(stored) == list(metadata)
    assert stored["b"] is True and type(stored["one"]) is float and math.isnan(stored["nan"])
    back = deserialize_metadata(stored)
    assert back["b"] is True and back["one"] == 1.0 and type(back["one"]) is float
    assert back is not stored and stored is not metadata


def test_tuples_and_non_text_keys_come_back_as_lists_and_texts():
    back = deserialize_metadata(serialize_metadata({"t": ("a", 1), "m": {1: "i", 2.5: "f", None: "n", False: "b"}}))
    assert back == {"t": ["a", 1], "m": {"1": "i", "2.5": "f", "null": "n", "false": "b"}}


def test_none_and_empty_mappings():
    assert serialize_metadata(None) == {} and sanitize_metadata(None) == {} and deserialize_metadata(None) == {}
    assert serialize_metadata({}) == {} and deserialize_metadata({}) == {}


def test_a_users_string_that_looks_tagged_reads_back_as_itself():
    lookalike = '__chroma_json:{"__tag__": true, "data": 7}'
    stored = serialize_metadata({"p": lookalike, "q": PREFIX})
    assert stored["p"] == tagged(lookalike) and stored["q"] == tagged(PREFIX)
    assert deserialize_metadata(stored) == {"p": lookalike, "q": PREFIX}
    # Strings that merely contain the prefix elsewhere stay as they are.
    assert serialize_metadata({"r": " " + PREFIX}) == {"r": " " + PREFIX}


@pytest.mark.parametrize("value, error", [
    ({1, 2}, "Object of type set is not JSON serializable"),
    (datetime.datetime(2025, 1, 1), "Object of type datetime is not JSON serializable"),
    ([b"raw"], "Object of type bytes is not JSON serializable"),
    ({(1, 2): "x"}, "keys must be str, int, float, bool or None, not tuple"),
])
def test_values_without_a_json_form_fail_the_write(value, error):
    with pytest.raises(TypeError) as raised:
        serialize_metadata({"ok": 1, "bad": value})
    with pytest.raises(TypeError) as expected:
        json.dumps({"__tag__": True, "data": value})
    assert str(raised.value) == str(expected.value) == error


def test_a_container_holding_itself_fails_as_the_json_writer_fails():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        serialize_metadata({"x": loop})


@pytest.mark.parametrize("stored", [
    PREFIX + "not json",
    PREFIX,
    PREFIX + "[1, 2]",
    PREFIX + '{"__tag__": false, "data": 1}',
    PREFIX + '{"__tag__": 0, "data": 1}',
    PREFIX + '{"__tag__": "", "data": 1}',
    PREFIX + '{"data": 1}',
    PREFIX + '{"__tag__": true}',
    PREFIX + '{"__tag__": true, "data": 1} trailing',
    PREFIX + '{"__tag__": true, "data": 01}',
    PREFIX + '{"__tag__": true, "data": "\\x"}',
    PREFIX + '{"__tag__": true, "data": "a\nb"}',
    PREFIX + '{"__tag__": true, "data": [1,]}',
    PREFIX + '{"__tag__": true, "data": ' + "[" * 100000 + "]" * 100000 + "}",
    PREFIX.upper() + '{"__tag__": true, "data": 1}',
    " " + PREFIX + '{"__tag__": true, "data": 1}',
])
def test_strings_that_are_no_envelope_read_back_unchanged(stored):
    assert deserialize_metadata({"k": stored}) == {"k": stored}


@pytest.mark.parametrize("stored, value", [
    (PREFIX + '{"__tag__": 1, "data": 5}', 5),
    (PREFIX + '{"__tag__": "yes", "data": [1], "other": 2}', [1]),
    (PREFIX + ' \t\n{ "__tag__" : true , "data" : { "a" : NaN , "b" : -Infinity } } ', None),
    (PREFIX + '{"__tag__": true, "data": "\\ud83d\\ude00\\u00E9\\/"}', "😀é/"),
    (PREFIX + '{"__tag__": true, "data": 1E+2}', 100.0),
    (PREFIX + '{"__tag__": true, "data": -0}', 0),
    (PREFIX + '{"__tag__": true, "data": {"a": 1, "a": 2}}', {"a": 2}),
])
def test_envelopes_are_read_as_the_json_reader_reads_them(stored, value):
    back = deserialize_metadata({"k": stored})["k"]
    expected = json.loads(stored[len(PREFIX):])["data"]
    assert json.dumps(back) == json.dumps(expected)
    if value is not None:
        assert back == value and type(back) is type(value)


def test_reading_leaves_numbers_and_booleans_alone():
    assert deserialize_metadata({"i": 3, "b": False, "f": 2.5}) == {"i": 3, "b": False, "f": 2.5}


def test_a_metadata_argument_that_is_no_mapping_is_refused():
    for operation in (serialize_metadata, deserialize_metadata):
        with pytest.raises(TypeError):
            operation(["not", "a", "mapping"])
