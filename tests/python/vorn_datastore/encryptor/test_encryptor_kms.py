"""KmsEncryptor over an in-process key-management service: the envelope form
(checked against json, base64 and cryptography's AES-GCM) and its errors."""

import base64
import binascii
import concurrent.futures
import json
import os
import threading

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM as ReferenceAESGCM

from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.aes_gcm_encryptor import InvalidTag
from vorn_datastore.encryptor.kms_encryptor import KmsEncryptor
from vorn_datastore.kms import BaseKeyManagementService

KEK = bytes(range(32))


class LocalService(BaseKeyManagementService):
    """Wraps data keys with AES-GCM under a local key and counts its calls."""

    def __init__(self, dek_length=32):
        self.dek_length = dek_length
        self.calls = []
        self._lock = threading.Lock()
        self._kek = AESGCMEncryptor(KEK)

    def _note(self, *call):
        with self._lock:
            self.calls.append(call)

    def get_dek(self):
        self._note("get_dek")
        dek = os.urandom(self.dek_length)
        return dek, "wrapped:" + self._kek.encrypt(base64.b64encode(dek).decode())

    def decrypt_dek(self, encrypted_dek):
        self._note("decrypt_dek", encrypted_dek)
        return self.decrypt(encrypted_dek)

    def encrypt(self, plaintext):
        self._note("encrypt", plaintext)
        return self._kek.encrypt(base64.b64encode(plaintext).decode()).encode()

    def decrypt(self, ciphertext):
        self._note("decrypt", ciphertext)
        text = ciphertext.decode().removeprefix("wrapped:")
        return base64.b64decode(self._kek.decrypt(text))


class FixedService(LocalService):
    """get_dek returns one fixed key and wrapped text."""

    def __init__(self, dek, wrapped):
        super().__init__()
        self.fixed = (dek, wrapped)

    def get_dek(self):
        self._note("get_dek")
        return self.fixed

    def decrypt(self, ciphertext):
        self._note("decrypt", ciphertext)
        return self.fixed[0]


def envelope(obj) -> str:
    return base64.b64encode(json.dumps(obj).encode()).decode()


@pytest.mark.parametrize("text", ["", "hello", "naïve ☃ 😀", "x" * 70_000], ids=["empty", "ascii", "mixed", "large"])
def test_round_trip_and_one_service_call_each(text):
    service = LocalService()
    encryptor = KmsEncryptor(service)
    assert encryptor.kms is service and service.calls == []
    first, second = encryptor.encrypt(text), encryptor.encrypt(text)
    assert first != second
    assert [c[0] for c in service.calls] == ["get_dek", "get_dek"]
    service.calls.clear()
    assert encryptor.decrypt(first) == text
    wrapped = json.loads(base64.b64decode(first))["encrypted_dek"]
    assert service.calls == [("decrypt", wrapped.encode())]  # neither get_dek nor decrypt_dek
    assert KmsEncryptor(service).decrypt(second) == text  # only the service holds state


def test_envelope_layout_and_inner_form():
    dek = bytes(range(100, 132))
    encryptor = KmsEncryptor(FixedService(dek, "vault:v1:wrapped/+="))
    stored = encryptor.encrypt("secret")
    text = base64.b64decode(stored).decode("ascii")
    assert text.startswith('{"encrypted_data": "') and text.endswith('", "encrypted_dek": "vault:v1:wrapped/+="}')
    obj = json.loads(text)
    assert text == json.dumps(obj)
    assert AESGCMEncryptor(dek).decrypt(obj["encrypted_data"]) == "secret"
    raw = base64.b64decode(obj["encrypted_data"])
    assert ReferenceAESGCM(dek).decrypt(raw[:12], raw[12:], None) == b"secret"
    n, k = len("secret".encode()), len("vault:v1:wrapped/+=")
    json_length = 43 + k + 4 * -(-(n + 28) // 3)
    assert len(text) == json_length and len(stored) == 4 * -(-json_length // 3)


def test_wrapped_key_with_characters_to_escape():
    dek = os.urandom(32)
    stored = KmsEncryptor(FixedService(dek, 'k"é\n😀')).encrypt("x")
    text = base64.b64decode(stored).decode("ascii")
    assert text == json.dumps(json.loads(text))
    assert json.loads(text)["encrypted_dek"] == 'k"é\n😀'


def test_member_order_whitespace_and_extra_members():
    dek = os.urandom(32)
    service = FixedService(dek, "w")
    sealed = AESGCMEncryptor(dek).encrypt("text")
    text = f'{{\n "v": 2, "encrypted_dek":"w",\t"encrypted_data" : "{sealed}" }}'
    assert KmsEncryptor(service).decrypt(base64.b64encode(text.encode()).decode()) == "text"


@pytest.mark.parametrize(
    "obj, message",
    [({"encrypted_dek": "w"}, "encrypted_data"), ({}, "encrypted_data"), ({"encrypted_data": "x"}, "encrypted_dek")],
    ids=["no-data", "neither", "no-dek"],
)
def test_missing_members_are_key_errors_before_the_service_is_called(obj, message):
    service = LocalService()
    with pytest.raises(KeyError) as caught:
        KmsEncryptor(service).decrypt(envelope(obj))
    assert caught.value.args == (message,)
    assert service.calls == []


@pytest.mark.parametrize(
    "ciphertext, error",
    [
        (AESGCMEncryptor(KEK).encrypt("bare AES-GCM form"), UnicodeDecodeError),
        (base64.b64encode(b"[1, 2]").decode(), TypeError),
        (envelope({"encrypted_data": "x", "encrypted_dek": 5}), TypeError),
        ("QQ", binascii.Error),
        (base64.b64encode(b"{").decode(), json.JSONDecodeError),
    ],
    ids=["bare-form", "not-object", "dek-not-text", "base64", "json"],
)
def test_malformed_envelopes_fail_before_the_service_is_called(ciphertext, error):
    service = LocalService()
    with pytest.raises(error):
        KmsEncryptor(service).decrypt(ciphertext)
    assert service.calls == []


def test_bare_form_that_decodes_as_utf8_fails_as_json():
    service = LocalService()
    # base64 of a UTF-8 text that is not JSON, in the length of an AES-GCM form
    with pytest.raises(json.JSONDecodeError):
        KmsEncryptor(service).decrypt(base64.b64encode(b"a" * 40).decode())
    assert service.calls == []


@pytest.mark.parametrize("length", [16, 31, 33])
def test_data_keys_of_other_lengths_are_refused(length):
    with pytest.raises(ValueError) as caught:
        KmsEncryptor(LocalService(dek_length=length)).encrypt("text")
    assert str(caught.value) == f"Key must be exactly 32 bytes, got {length} bytes"


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((b"k" * 32,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((b"k" * 32, "w", "extra"), ValueError, "too many values to unpack (expected 2)"),
        (7, TypeError, "cannot unpack non-iterable int object"),
    ],
    ids=["one", "three", "not-iterable"],
)
def test_get_dek_must_give_a_pair(result, error, message):
    class Odd(LocalService):
        def get_dek(self):
            return result

    with pytest.raises(error) as caught:
        KmsEncryptor(Odd()).encrypt("text")
    assert str(caught.value) == message


@pytest.mark.parametrize("wrapped", [b"bytes", 5, 1.5, None, True, ["w"], {"w": 1}], ids=repr)
def test_a_wrapped_key_that_is_not_text_is_refused(wrapped):
    # decrypt reads only a text "encrypted_dek": such a value could never be read back
    service = FixedService(os.urandom(32), wrapped)
    with pytest.raises(TypeError) as caught:
        KmsEncryptor(service).encrypt("text")
    assert str(caught.value) == f"The encrypted data key from get_dek must be a str, not {type(wrapped).__name__}"
    service.fixed = (service.fixed[0], "w")
    assert KmsEncryptor(service).encrypt("text")


def test_wrong_key_or_altered_data_fail_authentication():
    service = LocalService()
    stored = KmsEncryptor(service).encrypt("text")
    obj = json.loads(base64.b64decode(stored))
    other = KmsEncryptor(service).encrypt("other")
    obj["encrypted_data"] = json.loads(base64.b64decode(other))["encrypted_data"]
    with pytest.raises(InvalidTag):
        KmsEncryptor(service).decrypt(envelope(obj))


def test_service_errors_pass_through():
    class Down(LocalService):
        def get_dek(self):
            raise ConnectionError("service down")

        def decrypt(self, ciphertext):
            raise ConnectionError("service down")

    with pytest.raises(ConnectionError, match="service down"):
        KmsEncryptor(Down()).encrypt("text")
    stored = KmsEncryptor(LocalService()).encrypt("text")
    with pytest.raises(ConnectionError, match="service down"):
        KmsEncryptor(Down()).decrypt(stored)


def test_concurrent_use():
    encryptor = KmsEncryptor(LocalService())

    def round_trip(i):
        return encryptor.decrypt(encryptor.encrypt(f"value {i}")) == f"value {i}"

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(round_trip, range(300)))
