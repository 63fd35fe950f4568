"""Time to live in seconds from integers and texts such as '2h'."""

import inspect
import sys

import pytest

from vorn_datastore.constants import DefaultBatchSize
from vorn_datastore.utils.ttl import TIME_UNIT_TO_SECOND_MAPPING, convert_ttl_to_seconds

UNITS = "Must be an integer or end with a valid unit: 's', 'm', 'h', 'd', 'w', 'y'."
EMPTY = "TTL string cannot be empty. Please provide a value like '2h' or '1d'."
WRONG_TYPE = "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got "
LARGEST = "The largest supported TTL is 9223372036854775807 seconds."


def test_unit_table_in_order():
    assert type(TIME_UNIT_TO_SECOND_MAPPING) is dict
    assert list(TIME_UNIT_TO_SECOND_MAPPING.items()) == [
        ("s", 1),
        ("m", 60),
        ("h", 3600),
        ("d", 86400),
        ("w", 604800),
        ("y", 31536000),
    ]


def test_signature_and_doc():
    assert str(inspect.signature(convert_ttl_to_seconds)) == "(ttl: 'str | int') -> 'int'"
    assert convert_ttl_to_seconds.__doc__.startswith("Convert a time to live into a whole number of seconds.")
    assert convert_ttl_to_seconds(ttl="1m") == 60


@pytest.mark.parametrize(
    ("ttl", "seconds"),
    [
        (0, 0),
        (300, 300),
        (sys.maxsize, sys.maxsize),
        ("5", 5),
        ("0", 0),
        ("300", 300),
        ("2m", 120),
        ("1h", 3600),
        ("1d", 86400),
        ("1w", 604800),
        ("1y", 31536000),
        (" 2h ", 7200),
        ("2H", 7200),
        ("2 h", 7200),
        ("+2h", 7200),
        ("1_000s", 1000),
        ("007s", 7),
        ("\u00a02h\u3000", 7200),
        ("2\u2003h", 7200),
        ("9223372036854775807", 9223372036854775807),
        ("106751991167300d", 106751991167300 * 86400),
    ],
)
def test_accepted(ttl, seconds):
    got = convert_ttl_to_seconds(ttl)
    assert got == seconds and type(got) is int


def test_integer_subclasses_are_returned_as_given():
    assert convert_ttl_to_seconds(DefaultBatchSize.DELETE) is DefaultBatchSize.DELETE


@pytest.mark.parametrize("value", [True, False])
def test_booleans_are_no_number_of_seconds(value):
    with pytest.raises(ValueError) as caught:
        convert_ttl_to_seconds(value)
    assert str(caught.value) == WRONG_TYPE + "'bool'."


def test_strip_uses_python_white_space():
    spaces = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]
    assert len(spaces) > 20
    for ch in spaces:
        assert convert_ttl_to_seconds(f"{ch}{ch}2h{ch}") == 7200, hex(ord(ch))
        assert convert_ttl_to_seconds(f"2{ch}h") == 7200, hex(ord(ch))
    with pytest.raises(ValueError, match="Invalid TTL format"):
        convert_ttl_to_seconds("\u200b2")  # zero-width space is not white space


@pytest.mark.parametrize(
    ("ttl", "message"),
    [
        (-1, "TTL value cannot be negative. Got -1."),
        (-(2**63), "TTL value cannot be negative. Got -9223372036854775808."),
        (-(10**30), "TTL value cannot be negative. Got -1000000000000000000000000000000."),
        (False - 1, "TTL value cannot be negative. Got -1."),
        (2**63, f"TTL value is too large. Got 9223372036854775808. {LARGEST}"),
        (2.5, WRONG_TYPE + "'float'."),
        (None, WRONG_TYPE + "'NoneType'."),
        (b"2h", WRONG_TYPE + "'bytes'."),
        (["2h"], WRONG_TYPE + "'list'."),
        ("", EMPTY),
        ("   ", EMPTY),
        ("\t\n", EMPTY),
        ("-5", "TTL value cannot be negative. Got '-5'."),
        (" -5H ", "TTL value cannot be negative. Got '-5h'."),
        ("-0", "TTL value cannot be negative. Got '-0'."),
        ("-0s", "TTL value cannot be negative. Got '-0s'."),
        ("h", "Invalid TTL value: '' is not a valid integer."),
        ("2.5h", "Invalid TTL value: '2.5' is not a valid integer."),
        ("1h30m", "Invalid TTL value: '1h30' is not a valid integer."),
        ("+ 2h", "Invalid TTL value: '+ 2' is not a valid integer."),
        ("1__0s", "Invalid TTL value: '1__0' is not a valid integer."),
        ("0x10s", "Invalid TTL value: '0x10' is not a valid integer."),
        ("5x", f"Invalid TTL format: '5x'. {UNITS}"),
        ("5X", f"Invalid TTL format: '5x'. {UNITS}"),
        ("  5X  ", f"Invalid TTL format: '5x'. {UNITS}"),
        ("2.5", f"Invalid TTL format: '2.5'. {UNITS}"),
        ("1e3", f"Invalid TTL format: '1e3'. {UNITS}"),
        ("5 min", f"Invalid TTL format: '5 min'. {UNITS}"),
        ("9223372036854775808", f"TTL value is too large. Got '9223372036854775808'. {LARGEST}"),
        ("106751991167301d", f"TTL value is too large. Got '106751991167301d'. {LARGEST}"),
    ],
)
def test_rejected_with_exact_message(ttl, message):
    with pytest.raises(ValueError) as info:
        convert_ttl_to_seconds(ttl)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    # a failed integer conversion is replaced, never chained
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize(
    ("ttl", "subject"),
    [
        ("5'x", "5'x"),  # a single quote switches to double quotes
        ("5'\"x", "5'\"x"),  # both kinds: single quotes, the inner one escaped
        ('5"x', '5"x'),
        ("5\\x", "5\\x"),  # backslash doubled
        ("5\x07x", "5\x07x"),  # control character escaped
        ("5\x7fx", "5\x7fx"),
        ("5\u200bx", "5\u200bx"),  # non-printable format character escaped
        ("5\ud800x", "5\ud800x"),  # lone surrogate
        ("5\U0001f600x", "5\U0001f600x"),  # printable non-ASCII kept
        ("5ñx", "5ñx"),
        ("٥", "٥"),  # only ASCII digits are digits
        ("5 É", "5 É"),  # only ASCII letters are lower-cased
    ],
)
def test_quoted_text_is_python_repr(ttl, subject):
    with pytest.raises(ValueError) as info:
        convert_ttl_to_seconds(ttl)
    assert str(info.value) == f"Invalid TTL format: {subject!r}. {UNITS}"


@pytest.mark.parametrize(("ttl", "subject"), [("5'h", "5'"), ("\\s", "\\"), ("é\x00h", "é\x00")])
def test_quoted_number_part_is_python_repr(ttl, subject):
    with pytest.raises(ValueError) as info:
        convert_ttl_to_seconds(ttl)
    assert str(info.value) == f"Invalid TTL value: {subject!r} is not a valid integer."
