"""Fixture of the OpenBao engine: an authenticated `requests` session and a fresh
KV version 2 mount and transit mount per test, removed (with their data) afterwards."""

import dataclasses
import importlib
import secrets

import pytest

from engines.support import engine_info, unavailable


@dataclasses.dataclass
class OpenBao:
    """A started OpenBao server as a test sees it."""

    url: str  #: base address, e.g. "http://127.0.0.1:16310"
    token: str  #: root token of this start
    session: "requests.Session"  # noqa: F821 - sends the token with every request
    kv_mount: str  #: KV version 2 mount made for the test
    transit_mount: str  #: transit mount made for the test

    def api(self, path: str) -> str:
        """Full address of an HTTP API path such as "sys/health"."""
        return f"{self.url}/v1/{path.lstrip('/')}"


@pytest.fixture
def openbao():
    try:
        requests = importlib.import_module("requests")
    except ImportError:
        unavailable("openbao", "client library missing: pip install requests==2.34.2")
    info = engine_info("openbao")
    session = requests.Session()
    session.trust_env = False  # loopback: no proxy from the environment
    session.headers["X-Vault-Token"] = info["token"]
    # the server may close a kept-alive connection between two requests of a
    # test; idempotent requests (the clean-up deletes) are sent again
    retry = importlib.import_module("urllib3.util.retry").Retry(total=3, connect=3, read=3, status=0)
    session.mount("http://", requests.adapters.HTTPAdapter(max_retries=retry))
    suffix = secrets.token_hex(4)
    bao = OpenBao(info["url"], info["token"], session, f"kv-{suffix}", f"transit-{suffix}")
    mounts = {bao.kv_mount: {"type": "kv", "options": {"version": "2"}},
              bao.transit_mount: {"type": "transit"}}
    made = []
    try:
        for path, body in mounts.items():
            answer = session.post(bao.api(f"sys/mounts/{path}"), json=body, timeout=5)
            answer.raise_for_status()
            made.append(path)
    except requests.RequestException as exc:
        session.close()
        unavailable("openbao", f"cannot mount secret engines at {info['url']}: {exc}")
    try:
        yield bao
    finally:
        for path in made:
            session.delete(bao.api(f"sys/mounts/{path}"), timeout=5)
        session.close()
