"""Webhook signatures: native HMAC-SHA-256 checked against Python's hmac, and
the freshness window of verification under a fixed clock."""

import decimal
import hashlib
import hmac
import math
import time

import pytest

import vorn_datastore.signature as signature_package
from vorn_datastore.signature import webhook_signature as ws

SECRET = "whsec-tëst"
NOW = 1_700_000_000


def reference(message: bytes, secret: str) -> str:
    return hmac.new(secret.encode("utf-8"), message, hashlib.sha256).hexdigest()


@pytest.fixture
def clock(monkeypatch):
    """Fixes the wall clock at NOW plus a fraction of a second (dropped)."""
    monkeypatch.setattr(time, "time", lambda: NOW + 0.75)


def test_package_holds_only_its_docstring():
    assert signature_package.__doc__ == "Module providing webhook signature utilities for HMAC SHA-256 verification."
    assert not hasattr(signature_package, "__all__")
    # importing the submodule binds it in the package, as for any package
    assert [n for n in vars(signature_package) if not n.startswith("__") and n != "webhook_signature"] == []


@pytest.mark.parametrize(
    "payload, message",
    [
        ("hello", b"hello"),
        ("ünïcødé ✓", "ünïcødé ✓".encode()),
        (b"\x00\xff raw", b"\x00\xff raw"),
        (bytearray(b"abc"), b"abc"),
        (memoryview(b"abc"), b"abc"),
        ("", b""),
        ("x" * 200_000, b"x" * 200_000),  # long enough to run without the GIL
    ],
    ids=["ascii", "unicode", "bytes", "bytearray", "memoryview", "empty", "large"],
)
def test_plain_signature_matches_python_hmac(payload, message):
    assert ws._generate_webhook_signature(payload, SECRET) == reference(message, SECRET)


@pytest.mark.parametrize(
    "payload, timestamp, message",
    [
        ("body", "1700000000", b"1700000000.body"),
        (b"body", "1700000000", b"1700000000.body"),
        ("", "1700000000", b"1700000000."),
        ("é", " 17 ", " 17 .é".encode()),
        ("x", 1700000000, b"1700000000.x"),  # a non-text timestamp in its text form
        ("x", "ts✓", "ts✓.x".encode()),
    ],
    ids=["text", "bytes", "empty-payload", "blanks-kept", "int-timestamp", "unicode-timestamp"],
)
def test_timestamped_signature_matches_python_hmac(payload, timestamp, message):
    signature = ws.generate_webhook_signature_with_timestamp(payload, SECRET, timestamp)
    assert signature == reference(message, SECRET)
    assert len(signature) == 64 and signature == signature.lower()


def test_text_payload_and_its_utf8_bytes_sign_alike():
    text = "naïve café"
    assert ws.generate_webhook_signature_with_timestamp(text, SECRET, "1") == (
        ws.generate_webhook_signature_with_timestamp(text.encode(), SECRET, "1")
    )


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ws._generate_webhook_signature("p", b"secret"), AttributeError, "'bytes' object has no attribute 'encode'"),
        (lambda: ws.generate_webhook_signature_with_timestamp("p", b"s", "1"), AttributeError,
         "'bytes' object has no attribute 'encode'"),
        (lambda: ws._generate_webhook_signature(5, "s"), TypeError, "object supporting the buffer API required"),
        (lambda: ws._generate_webhook_signature(None, "s"), TypeError, "object supporting the buffer API required"),
        (lambda: ws.generate_webhook_signature_with_timestamp(5, "s", "1"), TypeError, "can't concat int to bytes"),
        (lambda: ws.generate_webhook_signature_with_timestamp(None, "s", "1"), TypeError,
         "can't concat NoneType to bytes"),
    ],
    ids=["plain-bytes-secret", "timestamped-bytes-secret", "plain-int-payload", "plain-none-payload",
         "timestamped-int-payload", "timestamped-none-payload"],
)
def test_signing_errors_reach_the_caller(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def sign(timestamp, payload="payload"):
    return ws.generate_webhook_signature_with_timestamp(payload, SECRET, timestamp)


@pytest.mark.parametrize(
    "timestamp, tolerance, expected",
    [
        (str(NOW), 300, True),
        (str(NOW - 300), 300, True),  # exactly at the edge, in the past
        (str(NOW - 301), 300, False),
        (str(NOW + 300), 300, True),  # the window is symmetric
        (str(NOW + 301), 300, False),
        (str(NOW), 0, True),  # the fraction of the clock's second is dropped
        (str(NOW - 1), 0, False),
        (str(NOW), -1, False),  # a negative tolerance rejects everything
        (f"  {NOW}\n", 300, True),  # blanks allowed, signed with them
        (str(NOW - 10), 10.5, True),
    ],
)
def test_freshness_window(clock, timestamp, tolerance, expected):
    assert ws.verify_webhook_signature_with_timestamp(
        "payload", SECRET, sign(timestamp), timestamp, tolerance_seconds=tolerance) is expected


def test_default_tolerance_is_300_seconds(clock):
    assert ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(str(NOW - 300)), str(NOW - 300))
    assert not ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(str(NOW - 301)), str(NOW - 301))


@pytest.mark.parametrize(
    "tolerance", [math.nan, math.inf, -math.inf, decimal.Decimal("NaN"), decimal.Decimal("Infinity")], ids=repr
)
def test_a_tolerance_that_is_not_finite_is_refused(clock, tolerance):
    # NaN or infinity would switch the freshness window off
    stale = str(NOW - 10**6)
    with pytest.raises(ValueError) as caught:
        ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(stale), stale, tolerance_seconds=tolerance)
    assert str(caught.value) == f"tolerance_seconds must be a finite number of seconds, got {tolerance!r}."
    # finite tolerances keep their window, the text "nan" is unreadable as before
    assert ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(stale), stale, 1e300) is True
    assert ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(stale), stale, 300.0) is False
    assert ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(stale), stale, "nan") is False


@pytest.mark.parametrize(
    "timestamp, tolerance",
    [(f"{NOW}.5", 300), ("17e8", 300), ("abc", 300), ("", 300), (None, 300), (str(NOW), "300")],
    ids=["fraction", "exponent", "letters", "empty", "none", "text-tolerance"],
)
def test_unreadable_timestamp_or_tolerance_is_false(clock, timestamp, tolerance):
    assert ws.verify_webhook_signature_with_timestamp(
        "payload", SECRET, sign(str(NOW)), timestamp, tolerance_seconds=tolerance) is False


@pytest.mark.parametrize(
    "received_timestamp",
    [str(NOW + 1), f"0{NOW}", f"+{NOW}", f" {NOW}"],
    ids=["other-second", "leading-zero", "plus-sign", "blank"],
)
def test_signature_covers_the_timestamp_text(clock, received_timestamp):
    assert not ws.verify_webhook_signature_with_timestamp("payload", SECRET, sign(str(NOW)), received_timestamp)


@pytest.mark.parametrize(
    "payload, secret, received, expected",
    [
        ("payload", SECRET, sign(str(NOW)), True),
        (b"payload", SECRET, sign(str(NOW)), True),
        ("payload!", SECRET, sign(str(NOW)), False),
        ("payload", SECRET + "x", sign(str(NOW)), False),
        ("payload", SECRET, sign(str(NOW)).upper(), False),  # the comparison is exact
        ("payload", SECRET, sign(str(NOW))[:-1], False),
        ("payload", SECRET, "", False),
    ],
    ids=["match", "bytes-payload", "other-payload", "other-secret", "upper-case", "truncated", "empty"],
)
def test_signature_match(clock, payload, secret, received, expected):
    assert ws.verify_webhook_signature_with_timestamp(payload, secret, received, str(NOW)) is expected


@pytest.mark.parametrize(
    "secret, received, error, message",
    [
        (b"secret", "0" * 64, AttributeError, "'bytes' object has no attribute 'encode'"),
        (SECRET, None, TypeError, "unsupported operand types(s) or combination of types: 'str' and 'NoneType'"),
        (SECRET, b"0" * 64, TypeError, "a bytes-like object is required, not 'str'"),
        (SECRET, "é" * 64, TypeError, "comparing strings with non-ASCII characters is not supported"),
    ],
    ids=["bytes-secret", "none-signature", "bytes-signature", "non-ascii-signature"],
)
def test_verification_errors_once_fresh(clock, secret, received, error, message):
    with pytest.raises(error) as caught:
        ws.verify_webhook_signature_with_timestamp("payload", secret, received, str(NOW))
    assert str(caught.value) == message
    # the same request with a stale timestamp is refused before any signing
    assert ws.verify_webhook_signature_with_timestamp("payload", secret, received, str(NOW - 301)) is False


def test_other_clock_errors_are_not_swallowed(monkeypatch):
    def broken():
        raise RuntimeError("clock")

    monkeypatch.setattr(time, "time", broken)
    with pytest.raises(RuntimeError, match="clock"):
        ws.verify_webhook_signature_with_timestamp("p", SECRET, "0" * 64, str(NOW))


def test_real_clock_accepts_a_fresh_signature():
    now = str(int(time.time()))
    assert ws.verify_webhook_signature_with_timestamp("p", SECRET, sign(now, "p"), now)
