"""AESGCMEncryptor and its native primitive, checked against the `cryptography`
package: values sealed by either side open on the other."""

import base64
import binascii
import concurrent.futures
import copy
import os
import pickle
import random

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from cryptography.exceptions import InvalidTag as ReferenceInvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM as ReferenceAESGCM

from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.aes_gcm_encryptor import (
    AESGCM,
    KEY_LENGTH_BYTES,
    NONCE_LENGTH_BYTES,
    InvalidTag,
)
from vorn_datastore.encryptor.encryptor import BaseEncryptor

KEY = bytes(range(32))
TEXTS = ["", "hello", "é", "naïve ☃ 😀 text", "x" * 100_000]


def reference_encrypt(key: bytes, text: str) -> str:
    nonce = os.urandom(12)
    return base64.b64encode(nonce + ReferenceAESGCM(key).encrypt(nonce, text.encode(), None)).decode()


def reference_decrypt(key: bytes, ciphertext: str) -> str:
    raw = base64.b64decode(ciphertext)
    return ReferenceAESGCM(key).decrypt(raw[:12], raw[12:], None).decode()


def test_module_constants_and_fields():
    assert (KEY_LENGTH_BYTES, NONCE_LENGTH_BYTES) == (32, 12)
    encryptor = AESGCMEncryptor(KEY)
    assert isinstance(encryptor, BaseEncryptor)
    assert isinstance(encryptor.aesgcm, AESGCM)


@pytest.mark.parametrize("text", TEXTS, ids=["empty", "ascii", "e-acute", "mixed", "large"])
def test_values_cross_between_native_and_reference(text):
    encryptor = AESGCMEncryptor(KEY)
    native = encryptor.encrypt(text)
    assert reference_decrypt(KEY, native) == text
    assert encryptor.decrypt(reference_encrypt(KEY, text)) == text
    assert encryptor.decrypt(native) == text


@pytest.mark.parametrize(
    "text, decoded_length, text_length, ending",
    [("", 28, 40, "=="), ("é", 30, 40, None), ("abcd", 32, 44, "=")],
)
def test_stored_form_lengths(text, decoded_length, text_length, ending):
    ciphertext = AESGCMEncryptor(KEY).encrypt(text)
    assert len(base64.b64decode(ciphertext)) == decoded_length
    assert len(ciphertext) == text_length
    if ending is None:
        assert not ciphertext.endswith("=")
    else:
        assert ciphertext.endswith(ending) and not ciphertext.endswith("=" + ending)


def test_each_encryption_draws_a_fresh_nonce():
    encryptor = AESGCMEncryptor(KEY)
    first, second = encryptor.encrypt("same"), encryptor.encrypt("same")
    assert first != second
    assert base64.b64decode(first)[:12] != base64.b64decode(second)[:12]
    assert encryptor.decrypt(first) == encryptor.decrypt(second) == "same"


@pytest.mark.parametrize("length", [0, 16, 31, 33])
def test_keys_of_other_lengths_are_refused(length):
    with pytest.raises(ValueError) as caught:
        AESGCMEncryptor(b"k" * length)
    assert str(caught.value) == f"Key must be exactly 32 bytes, got {length} bytes"


def test_a_key_that_is_not_bytes_is_refused():
    with pytest.raises(TypeError):
        AESGCMEncryptor(None)
    with pytest.raises(TypeError, match="key must be bytes-like"):
        AESGCMEncryptor("k" * 32)


def altered(ciphertext: str, index: int) -> str:
    raw = bytearray(base64.b64decode(ciphertext))
    raw[index] ^= 0x01
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("index", [0, 11, 12, 16, -16, -1], ids=["nonce0", "nonce11", "ct0", "ct4", "tag0", "tag15"])
def test_any_altered_byte_fails_authentication(index):
    encryptor = AESGCMEncryptor(KEY)
    with pytest.raises(InvalidTag):
        encryptor.decrypt(altered(encryptor.encrypt("some secret"), index))


@pytest.mark.parametrize(
    "ciphertext",
    [AESGCMEncryptor(bytes(32)).encrypt("other key"), base64.b64encode(bytes(27)).decode(), "", "QQ=="],
    ids=["other-key", "27-bytes", "empty", "one-byte"],
)
def test_other_keys_and_short_values_fail_authentication(ciphertext):
    with pytest.raises(InvalidTag) as caught:
        AESGCMEncryptor(KEY).decrypt(ciphertext)
    assert str(caught.value) == ""


def test_decoding_is_lenient_as_python_base64():
    encryptor = AESGCMEncryptor(KEY)
    ciphertext = encryptor.encrypt("")
    assert encryptor.decrypt(ciphertext[:20] + "\n" + ciphertext[20:]) == ""
    assert encryptor.decrypt(" " + ciphertext + " \r\n") == ""


@pytest.mark.parametrize(
    "ciphertext, error, message",
    [
        ("AAAA" * 9 + "AAAA"[:2], binascii.Error, "Incorrect padding"),
        ("A" * 37, binascii.Error,
         "Invalid base64-encoded string: number of data characters (37) cannot be 1 more than a multiple of 4"),
        ("é" * 40, ValueError, "string argument should contain only ASCII characters"),
    ],
    ids=["no-padding", "one-extra", "non-ascii"],
)
def test_undecodable_text_fails_with_the_decoders_error(ciphertext, error, message):
    with pytest.raises(error) as caught:
        AESGCMEncryptor(KEY).decrypt(ciphertext)
    assert str(caught.value) == message
    with pytest.raises(error) as reference:
        base64.b64decode(ciphertext)
    assert str(reference.value) == message


def test_empty_text_without_its_padding_fails_to_decode():
    ciphertext = AESGCMEncryptor(KEY).encrypt("")
    with pytest.raises(binascii.Error, match="Incorrect padding"):
        AESGCMEncryptor(KEY).decrypt(ciphertext[:-2])


def test_opened_bytes_that_are_not_utf8_fail_to_decode():
    nonce = os.urandom(12)
    sealed = base64.b64encode(nonce + ReferenceAESGCM(KEY).encrypt(nonce, b"\xff\xfe", None)).decode()
    with pytest.raises(UnicodeDecodeError):
        AESGCMEncryptor(KEY).decrypt(sealed)


def test_text_without_utf8_form_fails_to_encode():
    with pytest.raises(UnicodeEncodeError):
        AESGCMEncryptor(KEY).encrypt("\ud800")


@pytest.mark.parametrize("nonce_length", [8, 12, 16, 128])
@pytest.mark.parametrize("aad", [None, b"", b"header"])
def test_primitive_matches_reference(nonce_length, aad):
    nonce, data = os.urandom(nonce_length), os.urandom(100)
    sealed = ReferenceAESGCM(KEY).encrypt(nonce, data, aad)
    assert AESGCM(KEY).encrypt(nonce, data, aad) == sealed
    assert AESGCM(KEY).decrypt(nonce, sealed, aad) == data
    with pytest.raises(ReferenceInvalidTag):
        ReferenceAESGCM(KEY).decrypt(nonce, sealed, b"other")
    with pytest.raises(InvalidTag):
        AESGCM(KEY).decrypt(nonce, sealed, b"other")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: AESGCM(b"k" * 16), ValueError, "AESGCM key must be 256 bits (32 bytes)."),
        (lambda: AESGCM(KEY).encrypt(b"n" * 7, b"", None), ValueError, "Nonce must be between 8 and 128 bytes"),
        (lambda: AESGCM(KEY).decrypt(b"n" * 129, b"", None), ValueError, "Nonce must be between 8 and 128 bytes"),
        (lambda: AESGCM(KEY).encrypt(b"n" * 12, "text", None), TypeError, "data must be bytes-like"),
    ],
    ids=["short-key", "short-nonce", "long-nonce", "text-data"],
)
def test_primitive_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_primitive_is_keyed_once_and_only_for_its_own_objects():
    nonce = b"n" * 12
    primitive = AESGCM(key=KEY)
    sealed = primitive.encrypt(nonce=nonce, data=b"data", associated_data=None)
    primitive.__init__(b"o" * 32)  # initialising again keeps the first key
    assert primitive.decrypt(nonce, sealed, None) == b"data"
    with pytest.raises(TypeError, match="requires an 'AESGCM' object"):
        AESGCM.__init__(object(), KEY)
    with pytest.raises(TypeError, match="not initialised"):
        AESGCM.__new__(AESGCM).encrypt(nonce, b"", None)

    class Keyed(AESGCM):
        def __init__(self):
            super().__init__(KEY)

    assert Keyed().decrypt(nonce, sealed, None) == b"data"


def test_key_is_held_privately():
    """The key shows in no attribute, repr, str or pickle of the encryptor or its primitive."""
    encryptor = AESGCMEncryptor(KEY)
    assert repr(encryptor.aesgcm) == "<AESGCM>"
    for obj in (encryptor, encryptor.aesgcm):
        for shown in (repr(obj), str(obj)):
            assert KEY.hex() not in shown and str(KEY) not in shown
        for name in dir(obj):
            try:
                value = getattr(obj, name)
            except AttributeError:
                continue
            assert value != KEY and value != bytearray(KEY), name
            assert KEY not in (getattr(value, "__dict__", None) or {}).values(), name
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(obj)
        with pytest.raises(TypeError, match="pickle"):
            copy.deepcopy(obj)
    assert not hasattr(encryptor, "key")


def test_one_encryptor_serves_many_threads():
    encryptor = AESGCMEncryptor(KEY)
    texts = [f"value {i} " * (i % 7) + "x" * (70_000 if i % 10 == 0 else 0) for i in range(200)]

    def round_trip(text):
        ciphertext = encryptor.encrypt(text)
        return encryptor.decrypt(ciphertext) == text and reference_decrypt(KEY, ciphertext) == text

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(round_trip, texts))


# --- texts of every width and size, against Python's own codecs and base64 ---

UNITS = {
    "ascii": "plain text, ",
    "latin-1": "café naïve ß ",
    "bmp": "ΟΔΟΣ 日本 € ",
    "astral": "😀 𝄞 x ",
}


@settings(max_examples=60, deadline=None)
@given(unit=st.sampled_from(sorted(UNITS)), repeat=st.integers(0, 9000), extra=st.text(max_size=40))
def test_texts_of_every_width_cross_with_reference(unit, repeat, extra):
    """Sizes around the per-thread staging buffer and the GIL threshold, each str width."""
    text = UNITS[unit] * repeat + extra
    encryptor = AESGCMEncryptor(KEY)
    native = encryptor.encrypt(text)
    assert len(native) == (len(text.encode()) + 28 + 2) // 3 * 4
    assert reference_decrypt(KEY, native) == text
    assert encryptor.decrypt(reference_encrypt(KEY, text)) == text


# Characters of each UTF-8 length (the first and last of each among them).
CHARACTER_CLASSES = ["az09 .\x7f", "\x80éßÿΟΔЖ\u07ff", "\u0800日本語€\ud7ff\ue000\uffff", "😀𝄞\U00010000\U0010ffff"]
# ASCII before the mixed text: where it starts against the pieces the text is
# transcoded and opened in (4,096 characters, 16 and 24 KiB) and the 48-byte steps.
LEADS = [0, 1, 47, 48, 4095, 4096, 16383, 16384, 16385, 24548, 24576]


@settings(max_examples=40, deadline=None)
@given(
    lead=st.sampled_from(LEADS),
    runs=st.lists(st.tuples(st.sets(st.integers(0, 3), min_size=1), st.integers(1, 12_000), st.integers(0, 2**32)),
                  min_size=1, max_size=5),
)
def test_mixed_texts_across_pieces_cross_with_reference(lead, runs):
    """Runs mixing characters of one to four UTF-8 bytes, of any length, after
    ASCII ending anywhere around the piece boundaries; a fresh str each call."""

    def text() -> str:
        parts = ["x" * lead]
        for classes, length, seed in runs:
            alphabet = "".join(CHARACTER_CLASSES[c] for c in sorted(classes))
            parts.append("".join(random.Random(seed).choices(alphabet, k=length)))
        return "".join(parts)

    encryptor = AESGCMEncryptor(KEY)
    expected = text()
    assert reference_decrypt(KEY, encryptor.encrypt(text())) == expected
    assert encryptor.decrypt(reference_encrypt(KEY, text())) == expected
    assert encryptor.decrypt(encryptor.encrypt(text())) == expected


@pytest.mark.parametrize(
    "text",
    ["a\udc80b", "é\ud800", "😀" + "\udfff", "x" * 20_000 + "\ud800", "日本" * 20 + "\udc80" + "語" * 40,
     "😀" * 20 + "\ud800" + "𝄞" * 40],
    ids=["ucs2", "ucs2-latin", "ucs4", "long", "ucs2-three-byte-run", "ucs4-run"],
)
def test_surrogates_fail_as_the_codec_fails(text):
    with pytest.raises(UnicodeEncodeError) as caught:
        AESGCMEncryptor(KEY).encrypt(text)
    with pytest.raises(UnicodeEncodeError) as reference:
        text.encode("utf-8")
    assert str(caught.value) == str(reference.value)


@settings(max_examples=200, deadline=None)
@given(data=st.binary(max_size=300))
@example(data=b"Q\xf0\xa8\x87\x8c\x0f\xa7o\xbc\xda\\\x00")  # invalid after a character above U+FFFF
@example(data="😀".encode() + b"\xff" * 5_000)  # the same, with a long invalid tail
def test_opened_bytes_decode_as_the_codec_decodes(data):
    assert_opens_as_the_codec_decodes(data)


def assert_opens_as_the_codec_decodes(data: bytes) -> None:
    nonce = os.urandom(12)
    sealed = base64.b64encode(nonce + ReferenceAESGCM(KEY).encrypt(nonce, data, None)).decode()
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        with pytest.raises(UnicodeDecodeError) as caught:
            AESGCMEncryptor(KEY).decrypt(sealed)
        assert str(caught.value) == str(exc)
    else:
        assert AESGCMEncryptor(KEY).decrypt(sealed) == expected


@pytest.mark.parametrize(
    "text",
    ["x" * 40_000 + "é", "x" * 16_384 + "é" * 3, "é" + "x" * 40_000, "x" * 16_383 + "ΟΔ" * 9_000,
     "x" * 50_000 + "😀", "ab" * 30_000],
    ids=["late-latin1", "at-piece", "early", "straddling", "late-astral", "ascii"],
)
def test_large_texts_leaving_ascii_anywhere_cross_with_reference(text):
    """Texts are opened in pieces into an ASCII str until a piece is not ASCII."""
    encryptor = AESGCMEncryptor(KEY)
    assert encryptor.decrypt(reference_encrypt(KEY, text)) == text
    stored = encryptor.encrypt(text)
    assert reference_decrypt(KEY, stored) == text
    raw = bytearray(base64.b64decode(stored))
    raw[-1] ^= 1
    with pytest.raises(InvalidTag):
        encryptor.decrypt(base64.b64encode(bytes(raw)).decode())


# Characters of every UTF-8 length, the first and last of each among them.
NEAR_EDGES = "a z\x7f\x80éßΟΔЖ\u07ff\u0800€日本語\ud7ff\ue000\uffff😀𝄞\U00010000\U0010ffff"


@settings(max_examples=150, deadline=None)
@given(
    text=st.text(alphabet=st.sampled_from(NEAR_EDGES), max_size=2_000),
    surrogate=st.one_of(st.none(), st.tuples(st.integers(0, 10**6), st.sampled_from("\ud800\udbff\udc00\udfff"))),
)
def test_texts_of_every_width_encrypt_as_the_codec_encodes(text, surrogate):
    """Long texts of every width, also with a surrogate anywhere (the codec's error)."""
    if surrogate is not None:
        at, char = surrogate
        at %= len(text) + 1
        text = text[:at] + char + text[at:]
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        with pytest.raises(UnicodeEncodeError) as caught:
            AESGCMEncryptor(KEY).encrypt(text)
        assert str(caught.value) == str(exc)
    else:
        assert reference_decrypt(KEY, AESGCMEncryptor(KEY).encrypt(text)) == text


@settings(max_examples=150, deadline=None)
@given(
    text=st.text(alphabet=st.sampled_from(NEAR_EDGES), max_size=2_000),
    edits=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255), st.sampled_from("rid")), max_size=2),
)
def test_opened_text_near_utf8_decodes_as_the_codec_decodes(text, edits):
    """Long UTF-8 of every width, valid or with a byte replaced, inserted or removed."""
    data = bytearray(text.encode())
    for at, value, how in edits:
        if not data:
            break
        at %= len(data)
        if how == "r":
            data[at] = value
        elif how == "i":
            data.insert(at, value)
        else:
            del data[at]
    assert_opens_as_the_codec_decodes(bytes(data))


@settings(max_examples=200, deadline=None)
@given(
    size=st.integers(0, 400),
    edits=st.lists(st.tuples(st.integers(0, 10_000), st.sampled_from(list(" \n\r\t=!-_.é\x00A+/"))), max_size=4),
)
def test_base64_decoding_matches_python(size, edits):
    """Characters to skip, pads and stray alphabet characters anywhere, also inside
    the 32-character steps of the vector decoder."""
    ciphertext = reference_encrypt(KEY, "y" * size)
    for position, char in edits:
        position %= len(ciphertext) + 1
        ciphertext = ciphertext[:position] + char + ciphertext[position:]
    try:
        raw = base64.b64decode(ciphertext)
    except (binascii.Error, ValueError) as exc:
        with pytest.raises(type(exc)) as caught:
            AESGCMEncryptor(KEY).decrypt(ciphertext)
        assert str(caught.value) == str(exc)
        return
    try:
        expected = ReferenceAESGCM(KEY).decrypt(raw[:12], raw[12:], None).decode()
    except (ReferenceInvalidTag, ValueError):
        with pytest.raises(InvalidTag):
            AESGCMEncryptor(KEY).decrypt(ciphertext)
    else:
        assert AESGCMEncryptor(KEY).decrypt(ciphertext) == expected


@settings(max_examples=100, deadline=None)
@given(data=st.binary(max_size=2000))
def test_base64_encoding_matches_python(data):
    """The primitive's sealed bytes, put into the stored form by the native
    encoder, read back by Python's base64 (lengths around the 24-byte steps)."""
    encryptor = AESGCMEncryptor(KEY)
    text = data.decode("latin-1")
    stored = encryptor.encrypt(text)
    raw = base64.b64decode(stored, validate=True)
    assert base64.b64encode(raw).decode() == stored
    assert ReferenceAESGCM(KEY).decrypt(raw[:12], raw[12:], None).decode() == text
