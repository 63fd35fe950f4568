"""OpenBaoKeyManagementService against the OpenBao dev server started by
scripts/engines/openbao: transit data keys, encryption, headers, the token
check, and KmsEncryptor over it. The requests a client sends are read back
through a response hook of its own session."""

import base64
import secrets

import pytest
import requests

from engines.http_support import free_port, loopback_server, recorded
from vorn_core.exceptions import BaseError
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.kms_encryptor import KmsEncryptor
from vorn_datastore.exceptions import OpenBaoAuthenticationError
from vorn_datastore.kms import OpenBaoKeyManagementService

pytestmark = pytest.mark.engine("openbao")

AUTH_PREFIX = "Failed to authenticate with OpenBao: "


@pytest.fixture
def transit(openbao):
    """The test's transit mount with a 256-bit key "kek"."""
    answer = openbao.session.post(openbao.api(f"{openbao.transit_mount}/keys/kek"), json={"type": "aes256-gcm96"})
    answer.raise_for_status()
    return openbao


def client(bao, **overrides):
    arguments = dict(base_url=bao.url, token=bao.token, kek_name="kek", mount_point=bao.transit_mount)
    arguments.update(overrides)
    return OpenBaoKeyManagementService(**arguments)


def test_data_keys_round_trip(transit):
    service = client(transit)
    sent = recorded(service)
    dek, wrapped = service.get_dek()
    assert isinstance(dek, bytes) and len(dek) == 32
    assert isinstance(wrapped, str) and wrapped.startswith("vault:v1:")
    assert service.decrypt_dek(wrapped.encode()) == dek
    assert service.decrypt(wrapped.encode()) == dek
    assert service.get_dek()[0] != dek  # a new key on every call

    datakey, unwrap_dek, unwrap = sent[0], sent[1], sent[2]
    assert (datakey.method, datakey.url, datakey.body) == (
        "POST", f"{transit.url}/v1/{transit.transit_mount}/datakey/plaintext/kek", None)
    # decrypt_dek and decrypt send the same request
    assert (unwrap_dek.method, unwrap_dek.url, unwrap_dek.body) == (unwrap.method, unwrap.url, unwrap.body)
    assert unwrap.url == f"{transit.url}/v1/{transit.transit_mount}/decrypt/kek"
    assert unwrap.body == ('{"ciphertext": "%s"}' % wrapped).encode()
    assert all(r.headers["X-Vault-Token"] == transit.token and "X-Vault-Namespace" not in r.headers for r in sent)


@pytest.mark.parametrize("data", [b"", b"hello", "naïve \x00".encode(), bytes(range(256)), bytearray(b"buffer")])
def test_encrypt_and_decrypt(transit, data):
    service = client(transit)
    sent = recorded(service)
    sealed = service.encrypt(data)
    assert isinstance(sealed, bytes) and sealed.startswith(b"vault:v1:")
    assert service.decrypt(sealed) == data
    assert sent[0].url == f"{transit.url}/v1/{transit.transit_mount}/encrypt/kek"
    assert sent[0].body == ('{"plaintext": "%s"}' % base64.b64encode(data).decode()).encode()


def test_trailing_slashes_of_the_base_url_are_removed(transit):
    plain, slashed = client(transit), client(transit, base_url=transit.url + "///")
    assert slashed.base_url == transit.url
    urls = []
    for service in (plain, slashed):
        sent = recorded(service)
        service.decrypt(service.encrypt(b"x"))
        service.get_dek()
        urls.append([r.url for r in sent])
    assert urls[0] == urls[1]


def test_fields_and_positional_order(transit):
    service = OpenBaoKeyManagementService(transit.url, transit.token, "kek", transit.transit_mount)
    assert (service.base_url, service.token, service.kek_name, service.mount_point, service.namespace) == (
        transit.url, transit.token, "kek", transit.transit_mount, None)
    assert isinstance(service.session, requests.Session)


@pytest.mark.parametrize(
    "kek_name, mount_point, message",
    [("..", "transit", "kek_name must not contain the path segments '.' or '..'"),
     (".", "transit", "kek_name must not contain the path segments '.' or '..'"),
     ("kek", "../sys", "mount_point must not contain the path segments '.' or '..'"),
     ("kek", "a/./b", "mount_point must not contain the path segments '.' or '..'"),
     ("kek", "..", "mount_point must not contain the path segments '.' or '..'")],
)
def test_names_that_would_leave_the_transit_paths_are_refused(kek_name, mount_point, message):
    # refused before any request: the server address is never contacted
    with pytest.raises(ValueError) as caught:
        OpenBaoKeyManagementService(f"http://127.0.0.1:{free_port()}", "tok", kek_name, mount_point)
    assert str(caught.value) == message


def test_names_are_percent_encoded_into_one_path_segment(transit):
    service = client(transit, kek_name="../../sys/mounts")
    sent = recorded(service)
    with pytest.raises(requests.HTTPError):
        service.get_dek()
    assert sent[0].url == f"{transit.url}/v1/{transit.transit_mount}/datakey/plaintext/..%2F..%2Fsys%2Fmounts"


def test_repr_never_shows_the_token(transit):
    short = client(transit)
    assert repr(short) == f"OpenBao(base_url={transit.url}, token=****, ...)"
    assert transit.token not in repr(short) and transit.token not in str(short)


def test_decrypt_of_bytes_that_are_not_utf8_sends_nothing(transit):
    service = client(transit)
    sent = recorded(service)
    for call in (service.decrypt, service.decrypt_dek):
        with pytest.raises(UnicodeDecodeError):
            call(b"\xff\xfe")
    assert sent == []


@pytest.mark.parametrize(
    "operation",
    [lambda s: s.get_dek(), lambda s: s.encrypt(b"x"), lambda s: s.decrypt(b"vault:v1:AAAA"),
     lambda s: s.decrypt_dek(b"not a ciphertext")],
    ids=["get_dek", "encrypt", "decrypt", "decrypt_dek"],
)
def test_error_statuses_of_operations_are_the_http_error(transit, operation):
    service = client(transit, mount_point="no-such-mount")
    with pytest.raises(requests.HTTPError) as caught:
        operation(service)
    assert not isinstance(caught.value, OpenBaoAuthenticationError)


def test_a_revoked_token_fails_later_with_the_http_error(transit):
    made = transit.session.post(transit.api("auth/token/create"), json={"policies": ["root"], "ttl": "1h"})
    made.raise_for_status()
    token = made.json()["auth"]["client_token"]
    service = client(transit, token=token)
    transit.session.post(transit.api("auth/token/revoke"), json={"token": token}).raise_for_status()
    with pytest.raises(requests.HTTPError):
        service.get_dek()


@pytest.mark.parametrize("token", ["not-the-token", "x", "t" * 200])
def test_a_refused_token_fails_construction(transit, token):
    with pytest.raises(OpenBaoAuthenticationError) as caught:
        client(transit, token=token)
    error = caught.value
    assert isinstance(error, ValueError) and isinstance(error, BaseError)
    assert error.code == "VORN-DS-OPENBAO-AUTH"
    assert str(error).startswith(AUTH_PREFIX + "403 Client Error")
    assert isinstance(error.__cause__, requests.HTTPError)
    assert error.debug_info == {"class_name": "OpenBaoAuthenticationError", "error_type": "HTTPError",
                                "original_message": str(error.__cause__)}
    assert token not in str(error) and token not in repr(error.debug_info)


def test_an_unreachable_server_fails_construction():
    with pytest.raises(OpenBaoAuthenticationError) as caught:
        OpenBaoKeyManagementService(f"http://127.0.0.1:{free_port()}", "token", "kek", "transit")
    assert str(caught.value).startswith(AUTH_PREFIX)
    assert caught.value.debug_info["error_type"] == "ConnectionError"
    assert isinstance(caught.value.__cause__, requests.ConnectionError)


def answering(status, body=b""):
    """A loopback HTTP server that answers every GET with `status` and `body`,
    recording the requests."""
    return loopback_server({"GET": (status, body)})


@pytest.mark.parametrize("status, body", [(200, b"not json"), (204, b"")])
def test_any_2xx_status_passes_the_token_check(status, body):
    with answering(status, body) as (url, seen):
        OpenBaoKeyManagementService(url, "tok", "kek", "transit", namespace="team")
    headers = seen[0][1]
    assert headers["X-Vault-Token"] == "tok" and headers["X-Vault-Namespace"] == "team"


@pytest.mark.parametrize("status", [400, 404, 500, 503])
def test_error_statuses_fail_the_token_check(status):
    with answering(status) as (url, seen):
        with pytest.raises(OpenBaoAuthenticationError, match=f"^{AUTH_PREFIX}{status} "):
            OpenBaoKeyManagementService(url, "tok", "kek", "transit", namespace="")
    assert "X-Vault-Namespace" not in seen[0][1]


@pytest.fixture
def namespaced(transit):
    """A namespace of its own with a transit mount and key "kek" inside."""
    name = f"ns-{secrets.token_hex(4)}"
    http = transit.session
    http.post(transit.api(f"sys/namespaces/{name}")).raise_for_status()
    inside = {"X-Vault-Namespace": name}
    try:
        http.post(transit.api("sys/mounts/transit"), json={"type": "transit"}, headers=inside).raise_for_status()
        http.post(transit.api("transit/keys/kek"), json={"type": "aes256-gcm96"}, headers=inside).raise_for_status()
        yield name
    finally:
        http.delete(transit.api("sys/mounts/transit"), headers=inside)
        http.delete(transit.api(f"sys/namespaces/{name}"))


def test_a_namespace_goes_with_every_request(transit, namespaced):
    service = client(transit, mount_point="transit", namespace=namespaced)
    sent = recorded(service)
    dek, wrapped = service.get_dek()
    assert service.decrypt(wrapped.encode()) == dek
    assert service.decrypt(service.encrypt(b"x")) == b"x"
    assert [r.headers["X-Vault-Namespace"] for r in sent] == [namespaced] * 4
    # the transit key lives in the namespace only
    outside = client(transit, mount_point="transit", namespace=None)
    with pytest.raises(requests.HTTPError):
        outside.decrypt(wrapped.encode())


def test_kms_encryptor_over_openbao(transit):
    service = client(transit)
    encryptor = KmsEncryptor(service)
    stored = encryptor.encrypt("naïve secret")
    assert encryptor.decrypt(stored) == "naïve secret"
    assert KmsEncryptor(client(transit)).decrypt(stored) == "naïve secret"
    import json

    envelope = json.loads(base64.b64decode(stored))
    dek = service.decrypt(envelope["encrypted_dek"].encode())
    assert AESGCMEncryptor(dek).decrypt(envelope["encrypted_data"]) == "naïve secret"


def test_one_client_of_each_kind_serves_16_threads_at_once(transit):
    import concurrent.futures
    import threading

    from vorn_datastore.key_value_store import OpenBaoKeyValueStore

    service = client(transit)
    encryptor = KmsEncryptor(service)
    store = OpenBaoKeyValueStore(transit.url, transit.token, transit.kv_mount)
    threads = 16
    start = threading.Barrier(threads)

    def work(i):
        start.wait()  # all threads use the two clients at the same moment
        for j in range(6):
            dek, wrapped = service.get_dek()
            assert service.decrypt(wrapped.encode()) == dek
            assert encryptor.decrypt(encryptor.encrypt(f"value {i}.{j}")) == f"value {i}.{j}"
            store.write(f"threads/{i}", {"n": str(j)})
            assert store.read(f"threads/{i}").data == {"n": str(j)}
        return i

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        assert sorted(pool.map(work, range(threads))) == list(range(threads))
    assert sorted(store.list("threads")) == sorted(str(i) for i in range(threads))
