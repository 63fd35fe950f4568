"""KeyRotatingEncryptor: its stored form (checked against json and base64),
rotation, and its errors."""

import base64
import binascii
import concurrent.futures
import json

import pytest

from vorn_datastore.encryptor import AESGCMEncryptor, KeyRotatingEncryptor
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.encryptor.key_ring import InMemoryKeyRing

FORMAT_ERROR = "Invalid ciphertext format: missing key_id or data"


class Plain(BaseEncryptor):
    """Inner encryptor whose output is known in advance."""

    def __init__(self, inner="a/b+c="):
        self.inner = inner

    def encrypt(self, plaintext):
        return self.inner

    def decrypt(self, ciphertext):
        return f"opened {ciphertext}"


@pytest.fixture
def ring():
    return InMemoryKeyRing({"k1": AESGCMEncryptor(b"1" * 32)})


def wrap(obj) -> str:
    return base64.b64encode(json.dumps(obj).encode()).decode()


@pytest.mark.parametrize("text", ["", "naïve ☃ 😀"], ids=["empty", "non-ascii"])
def test_round_trip(ring, text):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    assert encryptor.decrypt(encryptor.encrypt(text)) == text


@pytest.mark.parametrize(
    "key_id", ["k1", "é", "😀", 'q"b\\', "tab\tnew\nline", "\x7f", "a/b"], ids=repr
)
def test_stored_form_is_what_json_dumps_writes(key_id):
    encryptor = KeyRotatingEncryptor(InMemoryKeyRing({key_id: Plain()}), key_id)
    stored = encryptor.encrypt("x")
    assert stored.isascii()
    text = base64.b64decode(stored).decode("ascii")
    assert text == json.dumps({"key_id": key_id, "data": "a/b+c="})
    assert text.startswith('{"key_id": ') and text.endswith('"}')
    assert encryptor.decrypt(stored) == "opened a/b+c="


def test_layout_and_length_for_k1_and_abc():
    text = base64.b64decode(KeyRotatingEncryptor(InMemoryKeyRing({"k1": Plain("abc")}), "k1").encrypt("x"))
    assert text == b'{"key_id": "k1", "data": "abc"}' and len(text) == 31


def test_escape_of_a_non_ascii_identifier_is_lower_case_hex():
    text = base64.b64decode(KeyRotatingEncryptor(InMemoryKeyRing({"é": Plain()}), "é").encrypt("x"))
    assert b'"key_id": "\\u00e9"' in text


def test_rotation_keeps_old_values_readable(ring):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    old = encryptor.encrypt("old")
    ring.add("k2", AESGCMEncryptor(b"2" * 32))
    encryptor.active_key_id = "k2"
    assert encryptor.active_key_id == "k2"
    new = encryptor.encrypt("new")
    assert json.loads(base64.b64decode(new))["key_id"] == "k2"
    assert (encryptor.decrypt(old), encryptor.decrypt(new)) == ("old", "new")


def test_activating_a_missing_key_is_refused_and_chained(ring):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    with pytest.raises(KeyError) as caught:
        encryptor.active_key_id = "k9"
    assert caught.value.args == ("Key with ID 'k9' does not exist",)
    assert isinstance(caught.value.__cause__, KeyError)
    assert encryptor.active_key_id == "k1"


def test_other_ring_errors_pass_through_the_setter():
    class Broken(InMemoryKeyRing):
        def get(self, key_id):
            raise RuntimeError("ring down")

    encryptor = KeyRotatingEncryptor(Broken(), "k1")
    with pytest.raises(RuntimeError, match="ring down"):
        encryptor.active_key_id = "k2"
    assert encryptor.active_key_id == "k1"


def test_missing_active_key_fails_encrypt_only(ring):
    stored = KeyRotatingEncryptor(ring, "k1").encrypt("text")
    encryptor = KeyRotatingEncryptor(ring, "k9")
    with pytest.raises(KeyError) as caught:
        encryptor.encrypt("text")
    assert caught.value.args == ("Key with ID 'k9' does not exist",)
    assert encryptor.decrypt(stored) == "text"


def test_removed_key_makes_its_values_fail(ring):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    stored = encryptor.encrypt("text")
    ring.remove("k1")
    with pytest.raises(KeyError) as caught:
        encryptor.decrypt(stored)
    assert caught.value.args == ("Key with ID 'k1' does not exist",)


@pytest.mark.parametrize(
    "obj",
    [{"key_id": "k1"}, {"data": "abc"}, {"key_id": "", "data": "abc"}, {"key_id": "k1", "data": ""},
     {"key_id": None, "data": "abc"}, {"key_id": 0, "data": "abc"}, {"key_id": False, "data": "abc"},
     {"key_id": [], "data": "abc"}, {"key_id": {}, "data": "abc"}, {}],
    ids=repr,
)
def test_missing_or_empty_members_are_a_format_error(ring, obj):
    with pytest.raises(ValueError) as caught:
        KeyRotatingEncryptor(ring, "k1").decrypt(wrap(obj))
    assert str(caught.value) == FORMAT_ERROR


def test_an_unknown_identifier_is_the_rings_error_not_the_format_error(ring):
    with pytest.raises(KeyError) as caught:
        KeyRotatingEncryptor(ring, "k1").decrypt(wrap({"key_id": "k7", "data": "abc"}))
    assert caught.value.args == ("Key with ID 'k7' does not exist",)


EMPTY_KEY_ID = "Key ID must not be empty: values encrypted under an empty key ID could not be decrypted."


@pytest.mark.parametrize("key_id", ["", 0, None])
def test_an_empty_active_identifier_is_refused_rather_than_writing_unreadable_values(ring, key_id):
    # decrypt counts an empty "key_id" as missing, so such a value could never be read back
    with pytest.raises(ValueError) as caught:
        KeyRotatingEncryptor(ring, key_id)
    assert str(caught.value) == EMPTY_KEY_ID
    encryptor = KeyRotatingEncryptor(ring, "k1")
    with pytest.raises(ValueError) as caught:
        encryptor.active_key_id = key_id
    assert str(caught.value) == EMPTY_KEY_ID
    assert encryptor.active_key_id == "k1"
    assert encryptor.decrypt(encryptor.encrypt("text")) == "text"
    with pytest.raises(ValueError, match=FORMAT_ERROR):  # what such a value would meet
        encryptor.decrypt(wrap({"key_id": key_id, "data": AESGCMEncryptor(b"1" * 32).encrypt("text")}))


def test_an_empty_inner_ciphertext_is_refused():
    encryptor = KeyRotatingEncryptor(InMemoryKeyRing({"k1": Plain("")}), "k1")
    with pytest.raises(ValueError) as caught:
        encryptor.encrypt("text")
    assert str(caught.value) == "The encryptor of key ID 'k1' returned an empty ciphertext, which could not be decrypted."


def test_member_order_whitespace_extra_members_and_repeats(ring):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    inner = ring.get("k1").encrypt("text")
    text = f' {{ "extra" : 1 , "data" : "{inner}",\n "key_id":"k0", "key_id" : "k1" }} '
    assert encryptor.decrypt(base64.b64encode(text.encode()).decode()) == "text"


def test_line_breaks_in_the_base64_are_skipped(ring):
    encryptor = KeyRotatingEncryptor(ring, "k1")
    stored = encryptor.encrypt("text")
    assert encryptor.decrypt("\n".join(stored[i:i + 76] for i in range(0, len(stored), 76))) == "text"


@pytest.mark.parametrize(
    "ciphertext, error",
    [("QQ", binascii.Error), ("é", ValueError), (base64.b64encode(b"\xff").decode(), UnicodeDecodeError),
     (base64.b64encode(b"not json").decode(), json.JSONDecodeError)],
    ids=["base64", "non-ascii", "utf8", "json"],
)
def test_decoder_errors_pass_through(ring, ciphertext, error):
    with pytest.raises(error):
        KeyRotatingEncryptor(ring, "k1").decrypt(ciphertext)


@pytest.mark.parametrize("top", [[1], "text", 3, None, True])
def test_a_json_text_that_is_not_an_object_is_a_type_error(ring, top):
    with pytest.raises(TypeError, match="Invalid ciphertext format: expected a JSON object"):
        KeyRotatingEncryptor(ring, "k1").decrypt(wrap(top))


def test_values_that_are_not_texts_go_through_json_dumps():
    encryptor = KeyRotatingEncryptor(InMemoryKeyRing({7: Plain()}), 7)
    stored = encryptor.encrypt("x")
    assert base64.b64decode(stored) == json.dumps({"key_id": 7, "data": "a/b+c="}).encode()
    assert encryptor.decrypt(stored) == "opened a/b+c="


def test_lock_is_a_reentrant_lock_per_instance(ring):
    import threading

    a, b = KeyRotatingEncryptor(ring, "k1"), KeyRotatingEncryptor(ring, "k1")
    assert type(a._lock) is type(threading.RLock()) and a._lock is not b._lock


def test_concurrent_use_while_rotating(ring):
    for i in range(2, 6):
        ring.add(f"k{i}", AESGCMEncryptor(bytes([i]) * 32))
    encryptor = KeyRotatingEncryptor(ring, "k1")

    def work(i):
        if i % 10 == 0:
            encryptor.active_key_id = f"k{i % 5 + 1}"
        stored = encryptor.encrypt(f"value {i}")
        key_id = json.loads(base64.b64decode(stored))["key_id"]
        # the label names the key that sealed the value
        return encryptor.decrypt(stored) == f"value {i}" and ring.get(key_id).decrypt(
            json.loads(base64.b64decode(stored))["data"]) == f"value {i}"

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(400)))
