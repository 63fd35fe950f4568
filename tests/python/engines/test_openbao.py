"""Smoke test of OpenBao over HTTP: transit data keys and encryption, the KV
version 2 life cycle of a secret, and token checks."""

import base64

import pytest

pytestmark = pytest.mark.engine("openbao")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def ok(answer) -> dict:
    assert answer.ok, f"{answer.status_code}: {answer.text}"
    return answer.json()["data"] if answer.content else {}


def test_transit_data_keys_encrypt_and_decrypt(openbao):
    transit, http = openbao.transit_mount, openbao.session
    ok(http.post(openbao.api(f"{transit}/keys/chunks"), json={"type": "aes256-gcm96"}))

    plain_key = ok(http.post(openbao.api(f"{transit}/datakey/plaintext/chunks"), json={"bits": 256}))
    assert len(base64.b64decode(plain_key["plaintext"])) == 32
    assert plain_key["ciphertext"].startswith("vault:v1:")
    unwrapped = ok(http.post(openbao.api(f"{transit}/decrypt/chunks"),
                             json={"ciphertext": plain_key["ciphertext"]}))
    assert unwrapped["plaintext"] == plain_key["plaintext"]
    wrapped_only = ok(http.post(openbao.api(f"{transit}/datakey/wrapped/chunks"), json={}))
    assert "plaintext" not in wrapped_only and wrapped_only["ciphertext"].startswith("vault:v1:")

    secret = "naïve secret \x00 bytes".encode()
    sealed = ok(http.post(openbao.api(f"{transit}/encrypt/chunks"), json={"plaintext": b64(secret)}))
    assert b64(secret) not in sealed["ciphertext"]
    opened = ok(http.post(openbao.api(f"{transit}/decrypt/chunks"),
                          json={"ciphertext": sealed["ciphertext"]}))
    assert base64.b64decode(opened["plaintext"]) == secret

    prefix, _, body = sealed["ciphertext"].rpartition(":")
    flipped = bytearray(base64.b64decode(body))
    flipped[-1] ^= 1
    tampered = f"{prefix}:{b64(bytes(flipped))}"
    answer = http.post(openbao.api(f"{transit}/decrypt/chunks"), json={"ciphertext": tampered})
    assert answer.status_code == 400


def test_kv2_secret_life_cycle(openbao):
    kv, http = openbao.kv_mount, openbao.session
    data = openbao.api(f"{kv}/data/app/db")

    assert ok(http.post(data, json={"data": {"user": "a", "pass": "1"}}))["version"] == 1
    # check-and-set: a write naming a stale version is refused
    stale = http.post(data, json={"options": {"cas": 0}, "data": {"user": "x"}})
    assert stale.status_code == 400
    assert ok(http.post(data, json={"options": {"cas": 1}, "data": {"user": "b", "pass": "2"}}))["version"] == 2
    patched = ok(http.patch(data, json={"data": {"pass": "3"}},
                            headers={"Content-Type": "application/merge-patch+json"}))
    assert patched["version"] == 3

    assert ok(http.get(data))["data"] == {"user": "b", "pass": "3"}
    assert ok(http.get(data, params={"version": 1}))["data"] == {"user": "a", "pass": "1"}
    meta = ok(http.get(openbao.api(f"{kv}/metadata/app/db")))
    assert (meta["current_version"], sorted(meta["versions"])) == (3, ["1", "2", "3"])

    # soft delete of the latest version, then undelete
    assert http.delete(data).status_code == 204
    gone = http.get(data)
    assert gone.status_code == 404 and gone.json()["data"]["metadata"]["deletion_time"]
    assert http.post(openbao.api(f"{kv}/undelete/app/db"), json={"versions": [3]}).status_code == 204
    assert ok(http.get(data))["data"]["pass"] == "3"

    # destroy removes a version's data for good
    assert http.post(openbao.api(f"{kv}/destroy/app/db"), json={"versions": [1]}).status_code == 204
    destroyed = http.get(data, params={"version": 1})
    assert destroyed.status_code == 404 and destroyed.json()["data"]["metadata"]["destroyed"] is True

    ok(http.post(openbao.api(f"{kv}/data/app/cache"), json={"data": {"k": "v"}}))
    ok(http.post(openbao.api(f"{kv}/data/top"), json={"data": {"k": "v"}}))
    listed = ok(http.request("LIST", openbao.api(f"{kv}/metadata/app")))
    assert sorted(listed["keys"]) == ["cache", "db"]
    assert sorted(ok(http.request("LIST", openbao.api(f"{kv}/metadata/")))["keys"]) == ["app/", "top"]


@pytest.mark.parametrize("token", [None, "not-the-token"])
def test_requests_without_the_token_are_refused(openbao, token):
    import requests  # present: the fixture checked

    headers = {} if token is None else {"X-Vault-Token": token}
    with requests.Session() as anonymous:
        anonymous.trust_env = False
        for method, path in [("GET", f"{openbao.kv_mount}/data/app/db"),
                             ("POST", f"{openbao.transit_mount}/keys/k"),
                             ("GET", "sys/mounts")]:
            answer = anonymous.request(method, openbao.api(path), headers=headers)
            assert answer.status_code == 403, (method, path, answer.text)
