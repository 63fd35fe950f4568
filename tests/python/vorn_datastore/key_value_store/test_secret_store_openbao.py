"""OpenBaoKeyValueStore against the OpenBao dev server started by
scripts/engines/openbao: versions, check-and-set, merge patch, soft delete,
restore, destroy, listing, the token check, headers and paths. The requests a
store sends are read back through a response hook of its own session; answers
the real server never gives come from a small loopback HTTP server."""

import json
import secrets

import pytest
import requests

from engines.http_support import free_port, loopback_server, recorded
from vorn_core.exceptions import BaseError
from vorn_datastore.exceptions import OpenBaoAuthenticationError
from vorn_datastore.key_value_store import BaseKeyValueStore, OpenBaoKeyValueStore
from vorn_datastore.key_value_store.key_value_store import Metadata, ReadOption, Secret, WriteOption

pytestmark = pytest.mark.engine("openbao")

AUTH_PREFIX = "Failed to authenticate with OpenBao: "


def store(bao, **overrides):
    arguments = dict(base_url=bao.url, token=bao.token, mount_point=bao.kv_mount)
    arguments.update(overrides)
    return OpenBaoKeyValueStore(**arguments)


def body(request):
    return json.loads(request.body)


def test_construction_fields_and_repr(openbao):
    kv = OpenBaoKeyValueStore(openbao.url + "///", openbao.token, openbao.kv_mount, None, 7)
    assert isinstance(kv, BaseKeyValueStore)
    assert (kv.base_url, kv.token, kv.mount_point, kv.namespace, kv.timeout) == (
        openbao.url, openbao.token, openbao.kv_mount, None, 7)
    assert isinstance(kv.session, requests.Session)
    assert kv.session.headers["X-Vault-Token"] == openbao.token
    assert "X-Vault-Namespace" not in kv.session.headers
    assert repr(kv) == f"OpenBaoKeyValueStore(base_url={openbao.url}, token=****, mount_point={openbao.kv_mount})"
    assert openbao.token not in repr(kv)
    assert store(openbao).timeout == 30


def test_write_read_versions(openbao):
    kv = store(openbao)
    sent = recorded(kv)
    kv.write("app/db", {"user": "u1", "password": "p1"})
    kv.write("app/db", {"user": "u2"})  # the whole content: "password" is gone
    current = kv.read("app/db")
    assert isinstance(current, Secret)
    assert current.data == {"user": "u2"}
    assert current.metadata.version == 2 and current.metadata.destroyed is False
    assert current.metadata.deletion_time == "" and current.metadata.created_time
    assert kv.read("app/db", options=ReadOption(version=1)).data == {"user": "u1", "password": "p1"}
    assert kv.read("app/db", options=ReadOption()).metadata.version == 2

    base = f"{openbao.url}/v1/{openbao.kv_mount}/data/app/db"
    assert [(r.method, r.url) for r in sent] == [("POST", base), ("POST", base), ("GET", base),
                                                  ("GET", base + "?version=1"), ("GET", base)]
    assert body(sent[0]) == {"data": {"user": "u1", "password": "p1"}}
    assert all(r.headers["X-Vault-Token"] == openbao.token for r in sent)


def test_version_zero_is_sent(openbao):
    kv = store(openbao)
    kv.write("s", {"a": "1"})
    sent = recorded(kv)
    assert kv.read("s", options=ReadOption(version=0)).metadata.version == 1  # the server's reading of 0
    assert sent[0].url.endswith("/data/s?version=0")


@pytest.mark.parametrize(
    "options, sent_body",
    [(None, {"data": {"k": "v"}}), (WriteOption(), {"data": {"k": "v"}}),
     (WriteOption(cas=0), {"data": {"k": "v"}, "options": {"cas": 0}})],
    ids=["none", "no-cas", "cas-0"],
)
def test_write_bodies(openbao, options, sent_body):
    kv = store(openbao)
    sent = recorded(kv)
    kv.write("fresh", {"k": "v"}, options=options)
    assert body(sent[0]) == sent_body


def test_check_and_set(openbao):
    kv = store(openbao)
    kv.write("c", {"a": "1"}, options=WriteOption(cas=0))  # only if absent
    kv.write("c", {"a": "2"}, options=WriteOption(cas=1))
    with pytest.raises(requests.HTTPError) as caught:
        kv.write("c", {"a": "3"}, options=WriteOption(cas=1))
    assert caught.value.response.status_code == 400
    assert kv.read("c").data == {"a": "2"}


def test_patch_is_one_merge_request(openbao):
    kv = store(openbao)
    kv.write("p", {"a": "1", "b": "2"})
    sent = recorded(kv)
    kv.patch("p", {"b": "3"})
    kv.patch("p", {"c": "4"}, options=WriteOption(cas=2))
    assert kv.read("p").data == {"a": "1", "b": "3", "c": "4"}
    first = sent[0]
    assert (first.method, first.url) == ("PATCH", f"{openbao.url}/v1/{openbao.kv_mount}/data/p")
    assert first.headers["Content-Type"] == "application/merge-patch+json"
    assert body(first) == {"data": {"b": "3"}} and body(sent[1]) == {"data": {"c": "4"}, "options": {"cas": 2}}


def test_patch_takes_the_interfaces_cas(openbao):
    kv = store(openbao)
    kv.write("p", {"a": "1"})
    sent = recorded(kv)
    kv.patch("p", {"b": "2"}, cas=1)
    kv.patch("p", {"c": "3"}, cas=0)  # 0, as None, asks for no test
    assert [body(r) for r in sent] == [{"data": {"b": "2"}, "options": {"cas": 1}}, {"data": {"c": "3"}}]
    with pytest.raises(requests.HTTPError) as caught:
        kv.patch("p", {"d": "4"}, cas=1)  # the store holds version 3
    assert caught.value.response.status_code == 400
    assert kv.read("p").data == {"a": "1", "b": "2", "c": "3"}
    with pytest.raises(ValueError) as caught:
        kv.patch("p", {"d": "4"}, options=WriteOption(cas=3), cas=3)
    assert str(caught.value) == "Give the check-and-set version either as cas or in options, not both."
    assert [r.method for r in sent] == ["PATCH", "PATCH", "PATCH", "GET"]  # nothing sent for the refusal
    with pytest.raises(TypeError, match="positional"):
        kv.patch("p", {}, None, 3)


def test_generic_patch_works_over_the_store(openbao):
    kv = store(openbao)
    kv.write("g", {"a": "1"})
    sent = recorded(kv)
    BaseKeyValueStore.patch(kv, "g", {"b": "2"})
    assert kv.read("g").data == {"a": "1", "b": "2"}
    assert [r.method for r in sent][:2] == ["GET", "POST"] and body(sent[1])["options"] == {"cas": 1}


def test_delete_undelete_destroy(openbao):
    kv = store(openbao)
    for n in range(3):
        kv.write("d", {"n": str(n)})
    sent = recorded(kv)
    kv.delete("d", versions={1})
    with pytest.raises(requests.HTTPError):
        kv.read("d", options=ReadOption(version=1))  # soft-deleted
    kv.undelete("d", versions=iter([1]))
    assert kv.read("d", options=ReadOption(version=1)).data == {"n": "0"}
    kv.destroy("d", versions=range(2, 4))
    kv.undelete("d", versions=(2,))  # destroyed versions do not come back
    with pytest.raises(requests.HTTPError):
        kv.read("d", options=ReadOption(version=2))
    base = f"{openbao.url}/v1/{openbao.kv_mount}"
    posts = [(r.url, body(r)) for r in sent if r.method == "POST"]
    assert posts == [(f"{base}/delete/d", {"versions": [1]}), (f"{base}/undelete/d", {"versions": [1]}),
                     (f"{base}/destroy/d", {"versions": [2, 3]}), (f"{base}/undelete/d", {"versions": [2]})]


def test_metadata_of_a_deleted_version(openbao):
    kv = store(openbao)
    kv.write("m", {"a": "1"})
    kv.write("m", {"a": "2"})
    kv.delete("m", versions=[1])
    kv.destroy("m", versions=[1])
    with pytest.raises(requests.HTTPError) as caught:
        kv.read("m", options=ReadOption(version=1))
    assert caught.value.response.status_code == 404
    assert kv.read("m").metadata == Metadata(2, kv.read("m").metadata.created_time, "", False, None)


def test_list(openbao):
    kv = store(openbao)
    for path in ("team/a", "team/b", "team/sub/c"):
        kv.write(path, {"k": "v"})
    sent = recorded(kv)
    assert sorted(kv.list("team")) == ["a", "b", "sub/"]
    assert (sent[0].method, sent[0].url) == ("LIST", f"{openbao.url}/v1/{openbao.kv_mount}/metadata/team")
    with pytest.raises(requests.HTTPError) as caught:
        kv.list("nothing-here")
    assert caught.value.response.status_code == 404


@pytest.mark.parametrize(
    "operation",
    [lambda kv: kv.read("missing"), lambda kv: kv.write("x", {"a": "b"}, options=WriteOption(cas=5)),
     lambda kv: kv.delete("x", versions="not-numbers")],
    ids=["read-missing", "write-cas-mismatch", "bad-versions"],
)
def test_failures_are_the_http_error_unchanged(openbao, operation):
    kv = store(openbao)
    with pytest.raises(requests.HTTPError) as caught:
        operation(kv)
    assert not isinstance(caught.value, OpenBaoAuthenticationError)
    assert openbao.token not in str(caught.value)


def test_nested_and_unusual_paths_are_percent_encoded(openbao):
    kv = store(openbao)
    sent = recorded(kv)
    kv.write("a b/c?d#e%", {"k": "v"})
    assert sent[0].url == f"{openbao.url}/v1/{openbao.kv_mount}/data/a%20b/c%3Fd%23e%25"
    assert kv.read("a b/c?d#e%").data == {"k": "v"}
    assert kv.list("a b") == ["c?d#e%"]


@pytest.mark.parametrize(
    "operation, message",
    [
        (lambda kv: kv.read("../sys/mounts"), "path must not contain the path segments '.' or '..'"),
        (lambda kv: kv.write("a/./b", {}), "path must not contain the path segments '.' or '..'"),
        (lambda kv: kv.list(".."), "path must not contain the path segments '.' or '..'"),
        (lambda kv: kv.destroy("a/..", versions=[1]), "path must not contain the path segments '.' or '..'"),
    ],
)
def test_paths_leaving_the_mount_are_refused(openbao, operation, message):
    kv = store(openbao)
    sent = recorded(kv)
    with pytest.raises(ValueError) as caught:
        operation(kv)
    assert str(caught.value) == message and sent == []


def test_mount_points_leaving_the_engine_are_refused(openbao):
    with pytest.raises(ValueError, match=r"^mount_point must not contain the path segments '\.' or '\.\.'$"):
        store(openbao, mount_point="kv/../sys")
    kv = store(openbao)
    kv.mount_point = ".."  # read afresh by every operation, and checked again
    with pytest.raises(ValueError, match="^mount_point must not"):
        kv.read("x")


@pytest.mark.parametrize("token", ["not-the-token", "", "t" * 200])
def test_a_refused_token_fails_construction(openbao, token):
    with pytest.raises(OpenBaoAuthenticationError) as caught:
        store(openbao, token=token)
    error = caught.value
    assert isinstance(error, ValueError) and isinstance(error, BaseError)
    assert str(error).startswith(AUTH_PREFIX)
    assert isinstance(error.__cause__, requests.HTTPError)
    assert error.debug_info == {"class_name": "OpenBaoAuthenticationError", "error_type": "HTTPError",
                                "original_message": str(error.__cause__)}
    if token:
        assert token not in str(error) and token not in repr(error.debug_info)


def test_an_unreachable_server_fails_construction():
    with pytest.raises(OpenBaoAuthenticationError) as caught:
        OpenBaoKeyValueStore(f"http://127.0.0.1:{free_port()}", "token", "secret", timeout=2)
    assert str(caught.value).startswith(AUTH_PREFIX)
    assert caught.value.debug_info["error_type"] == "ConnectionError"
    assert isinstance(caught.value.__cause__, requests.ConnectionError)


def answering(list_body):
    """A loopback server: GET (the token check) answers 200, LIST answers
    `list_body`; the headers of every request are recorded."""
    return loopback_server({"GET": (200, b"{}"), "LIST": (200, list_body)})


@pytest.mark.parametrize("list_body", [b"{}", b'{"data": {}}'], ids=["no-data", "no-keys"])
def test_list_of_an_answer_without_keys_is_empty(list_body):
    with answering(list_body) as (url, seen):
        assert OpenBaoKeyValueStore(url, "tok", "kv", "team").list("x") == []
    assert [(command, headers.get("X-Vault-Namespace")) for command, headers in seen] == [
        ("GET", "team"), ("LIST", "team")]


@pytest.mark.parametrize("namespace", [None, ""])
def test_no_namespace_header_without_a_namespace(namespace):
    with answering(b"{}") as (url, seen):
        OpenBaoKeyValueStore(url, "tok", "kv", namespace)
    assert "X-Vault-Namespace" not in seen[0][1]


@pytest.fixture
def namespaced(openbao):
    """A namespace of its own with a KV version 2 mount "kv" inside."""
    name = f"ns-{secrets.token_hex(4)}"
    http = openbao.session
    http.post(openbao.api(f"sys/namespaces/{name}")).raise_for_status()
    inside = {"X-Vault-Namespace": name}
    try:
        http.post(openbao.api("sys/mounts/kv"), json={"type": "kv", "options": {"version": "2"}},
                  headers=inside).raise_for_status()
        yield name
    finally:
        http.delete(openbao.api("sys/mounts/kv"), headers=inside)
        http.delete(openbao.api(f"sys/namespaces/{name}"))


def test_a_namespace_goes_with_every_request(openbao, namespaced):
    kv = store(openbao, mount_point="kv", namespace=namespaced)
    sent = recorded(kv)
    kv.write("n", {"a": "1"})
    assert kv.read("n").data == {"a": "1"}
    assert [r.headers["X-Vault-Namespace"] for r in sent] == [namespaced] * 2
    outside = store(openbao, mount_point="kv")
    with pytest.raises(requests.HTTPError):
        outside.read("n")
