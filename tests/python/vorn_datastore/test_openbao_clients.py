"""What both OpenBao clients (the transit key service and the KV store) share,
against loopback servers that answer as no real server should: redirects are
never followed and only 2xx replies pass, the token never shows in an error,
a request that trickles in is cut off at its deadline, and names put into
request paths are checked on every request."""

import http
import traceback

import pytest
import requests

from engines.http_support import free_port, loopback_server, trickling_server
from vorn_datastore.exceptions import OpenBaoAuthenticationError
from vorn_datastore.key_value_store import OpenBaoKeyValueStore
from vorn_datastore.kms import OpenBaoKeyManagementService

AUTH_PREFIX = "Failed to authenticate with OpenBao: "
CHECK = "/v1/auth/token/lookup-self"

CLIENTS = {
    "kms": lambda url, token="tok", **kw: OpenBaoKeyManagementService(url, token, "kek", "transit", **kw),
    "kv": lambda url, token="tok", **kw: OpenBaoKeyValueStore(url, token, "secret", **kw),
}


def reason(status):
    return http.HTTPStatus(status).phrase


@pytest.mark.parametrize("kind", CLIENTS)
@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirected_token_check_fails_and_the_token_stays(kind, status):
    with loopback_server({"GET": (200, b"{}")}) as (elsewhere, reached):
        with loopback_server({"GET": (status, b"", {"Location": f"{elsewhere}{CHECK}"})}) as (url, seen):
            with pytest.raises(OpenBaoAuthenticationError) as caught:
                CLIENTS[kind](url)
    assert reached == [] and len(seen) == 1
    assert str(caught.value) == f"{AUTH_PREFIX}{status} Redirect not followed: {reason(status)} for url: {url}{CHECK}"
    cause = caught.value.__cause__
    assert isinstance(cause, requests.HTTPError) and cause.response.status_code == status
    assert caught.value.debug_info["error_type"] == "HTTPError"


@pytest.mark.parametrize("kind", CLIENTS)
@pytest.mark.parametrize("status", [200, 204])
def test_a_2xx_reply_passes_the_token_check(kind, status):
    with loopback_server({"GET": (status, b"")}) as (url, seen):
        CLIENTS[kind](url)
    assert seen[0][1]["X-Vault-Token"] == "tok"


@pytest.mark.parametrize(
    "kind, method, operation, path",
    [
        ("kms", "POST", lambda c: c.get_dek(), "/v1/transit/datakey/plaintext/kek"),
        ("kms", "POST", lambda c: c.decrypt(b"vault:v1:x"), "/v1/transit/decrypt/kek"),
        ("kv", "POST", lambda c: c.write("app", {"a": "1"}), "/v1/secret/data/app"),
        ("kv", "PATCH", lambda c: c.patch("app", {"a": "1"}), "/v1/secret/data/app"),
        ("kv", "LIST", lambda c: c.list("app"), "/v1/secret/metadata/app"),
    ],
    ids=["get_dek", "decrypt", "write", "patch", "list"],
)
def test_a_redirected_operation_fails_and_the_token_stays(kind, method, operation, path):
    with loopback_server({"GET": (200, b"{}"), method: (200, b"{}")}) as (elsewhere, reached):
        moved = (307, b"", {"Location": f"{elsewhere}{path}"})
        with loopback_server({"GET": (200, b"{}"), method: moved}) as (url, seen):
            client = CLIENTS[kind](url)
            with pytest.raises(requests.HTTPError) as caught:
                operation(client)
    assert reached == [] and [m for m, _ in seen] == ["GET", method]
    assert str(caught.value) == f"307 Redirect not followed: Temporary Redirect for url: {url}{path}"
    assert caught.value.response.status_code == 307


@pytest.mark.parametrize("kind", CLIENTS)
@pytest.mark.parametrize(
    "token",
    ["s.secret-token-value\n", "s.secret-token-value\r\n", " s.secret-token-value", "tok\n", b"s.secret-token\n"],
    ids=repr,
)
def test_a_token_unfit_for_a_header_never_shows_in_the_error(kind, token):
    # a token read from a file keeps its line break; the client's own error quotes it whole
    with pytest.raises(OpenBaoAuthenticationError) as caught:
        CLIENTS[kind](f"http://127.0.0.1:{free_port()}", token=token)
    error = caught.value
    shown = "".join(traceback.format_exception(error)) + repr(error.debug_info) + repr(error.__cause__.args)
    for form in {str(token), repr(token), repr(token)[1:-1], "secret-token"}:
        assert form not in shown
    assert str(error) == (AUTH_PREFIX + "Invalid leading whitespace, reserved character(s), or return "
                                        "character(s) in header value: ****")
    assert error.debug_info["error_type"] == "InvalidHeader"
    assert error.debug_info["original_message"] == str(error)[len(AUTH_PREFIX):] == str(error.__cause__)
    assert isinstance(error.__cause__, requests.exceptions.InvalidHeader)


def test_a_refused_token_is_named_by_its_status_only():
    with loopback_server({"GET": (403, b"{}")}) as (url, _):
        with pytest.raises(OpenBaoAuthenticationError) as caught:
            CLIENTS["kv"](url, token="tok")
    assert str(caught.value) == f"{AUTH_PREFIX}403 Client Error: Forbidden for url: {url}{CHECK}"


def test_a_token_check_that_trickles_in_ends_at_the_deadline():
    with trickling_server() as url:
        with pytest.raises(OpenBaoAuthenticationError) as caught:
            OpenBaoKeyValueStore(url, "tok", "secret", timeout=1)
    assert str(caught.value) == f"{AUTH_PREFIX}OpenBao did not complete the request within 1 seconds: {url}{CHECK}"
    assert isinstance(caught.value.__cause__, requests.Timeout)
    assert caught.value.debug_info["error_type"] == "Timeout"


@pytest.mark.parametrize(
    "operation, path",
    [(lambda kv: kv.read("app"), "/v1/secret/data/app"), (lambda kv: kv.list("app"), "/v1/secret/metadata/app")],
    ids=["read", "list"],
)
def test_an_operation_that_trickles_in_ends_at_the_deadline(operation, path):
    with loopback_server({"GET": (200, b"{}")}) as (url, _):
        kv = OpenBaoKeyValueStore(url, "tok", "secret", timeout=1)
    with trickling_server() as slow:
        kv.base_url = slow
        with pytest.raises(requests.Timeout) as caught:
            operation(kv)
        assert str(caught.value) == f"OpenBao did not complete the request within 1 seconds: {slow}{path}"
        # the store stays usable: a later request gets a connection of its own
        with pytest.raises(requests.Timeout):
            operation(kv)


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("mount_point", "../sys", "mount_point must not contain the path segments '.' or '..'"),
        ("mount_point", "transit/./x", "mount_point must not contain the path segments '.' or '..'"),
        ("kek_name", "..", "kek_name must not contain the path segments '.' or '..'"),
    ],
)
@pytest.mark.parametrize(
    "operation", [lambda s: s.get_dek(), lambda s: s.encrypt(b"x"), lambda s: s.decrypt(b"x")],
    ids=["get_dek", "encrypt", "decrypt"],
)
def test_transit_names_are_checked_on_every_request(attribute, value, message, operation):
    with loopback_server({"GET": (200, b"{}"), "POST": (200, b"{}")}) as (url, seen):
        service = CLIENTS["kms"](url)
        setattr(service, attribute, value)
        with pytest.raises(ValueError) as caught:
            operation(service)
    assert str(caught.value) == message
    assert [m for m, _ in seen] == ["GET"]  # the token went nowhere else
