# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A versioned secret store on OpenBao's KV version 2 engine."""

from collections.abc import Iterable, Mapping

import requests

from vorn_datastore.key_value_store.key_value_store import BaseKeyValueStore, ReadOption, Secret, WriteOption

class OpenBaoKeyValueStore(BaseKeyValueStore):
    """Secrets in the KV version 2 engine of an OpenBao server.

    Every operation is one HTTP request through one session (the token header
    and, when a namespace is set, the namespace header go with each); the
    store's time-out bounds each wait and the whole request. Redirects are
    never followed (a 3xx is an error) and only 2xx replies are accepted;
    nothing is cached, retried or logged. The mount point and paths are percent-encoded into request
    paths ("/" kept: a nested path is a nested secret); '.' and '..'
    segments are refused. Construction proves the token valid. Needs the
    ``requests`` package (extra ``crypto``).
    """

    base_url: str
    token: str
    mount_point: str
    namespace: str | None
    timeout: int
    session: requests.Session

    def __init__(
        self, base_url: str, token: str, mount_point: str, namespace: str | None = None, timeout: int = 30
    ) -> None:
        """Open a session to the server and check the token.

        Args:
            base_url: The server's address; trailing "/" are removed.
            token: The access token (sent as X-Vault-Token, never shown).
            mount_point: The mount path of the KV version 2 engine.
            namespace: The OpenBao namespace (X-Vault-Namespace), or None.
            timeout: Seconds each request may wait, and may take in all.

        Raises:
            ValueError: ``mount_point`` holds a '.' or '..' path segment.
            OpenBaoAuthenticationError: The token check failed (refused, redirected, or no
                reply in time); the token never appears in its message.
        """
    def read(self, path: str, *, options: ReadOption | None = None) -> Secret:
        """Read the current version of the secret at ``path``, or the version
        ``options.version`` names.

        Raises:
            requests.RequestException: The request failed or was refused.
        """
    def write(self, path: str, data: Mapping[str, str], *, options: WriteOption | None = None) -> None:
        """Write ``data`` as the whole content of a new version (check-and-set with
        ``options.cas``)."""
    def delete(self, path: str, *, versions: Iterable[int]) -> None:
        """Soft-delete the listed versions."""
    def undelete(self, path: str, *, versions: Iterable[int]) -> None:
        """Restore the listed soft-deleted versions."""
    def destroy(self, path: str, *, versions: Iterable[int]) -> None:
        """Destroy the listed versions for good."""
    def list(self, path: str) -> list[str]:
        """The names of the child keys at ``path`` (an empty list when the answer
        holds none)."""
    def patch(
        self, path: str, data: Mapping[str, str], *, options: WriteOption | None = None, cas: int | None = None
    ) -> None:
        """Have the server merge ``data`` into the current version and write a new
        version, in one JSON merge-patch request, checked and set against ``cas``
        (the interface's argument; 0 or None for none) or ``options.cas``.

        Raises:
            ValueError: Both ``cas`` and ``options.cas`` are given.
        """
    def _verify_authentication(self) -> None:
        """Check the token with a self-lookup; OpenBaoAuthenticationError when refused."""
    def __repr__(self) -> str: ...

__all__ = [
    "OpenBaoKeyValueStore",
]
