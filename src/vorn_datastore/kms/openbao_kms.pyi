# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A key-management service on OpenBao's transit engine."""

import requests

from vorn_datastore.kms.kms import BaseKeyManagementService

class OpenBaoKeyManagementService(BaseKeyManagementService):
    """Key management by an OpenBao server's transit engine: the key-encryption
    key is the named transit key, which stays on the server.

    The mount point and key name are percent-encoded into request paths and
    checked on every request ('.' and '..' segments are refused). Every
    operation is one HTTP request through one session (the token header and,
    when a namespace is set, the namespace header go with each) that waits at
    most 30 seconds in all; redirects are never followed (a 3xx is an error)
    and only 2xx replies are accepted; nothing is cached or retried.
    Construction proves the token valid. Safe to use from several threads at
    once. Needs the ``requests`` package (extra ``crypto``).
    """

    base_url: str
    token: str
    mount_point: str
    kek_name: str
    namespace: str | None
    session: requests.Session

    def __init__(
        self, base_url: str, token: str, kek_name: str, mount_point: str, namespace: str | None = None
    ) -> None:
        """Open a session to the server and check the token.

        Args:
            base_url: The server's address; trailing "/" are removed.
            token: The access token (sent as X-Vault-Token, never shown).
            kek_name: The transit key that wraps data keys.
            mount_point: The mount path of the transit engine.
            namespace: The OpenBao namespace (X-Vault-Namespace), or None.

        Raises:
            ValueError: ``mount_point`` or ``kek_name`` holds a '.' or '..' path segment.
            OpenBaoAuthenticationError: The token check failed (refused, redirected, or no
                reply in time); the token never appears in its message.
        """
    def get_dek(self) -> tuple[bytes, str]:
        """Have the server issue a new data key.

        Returns:
            (plaintext key bytes, encrypted key text as the server gave it).
        """
    def decrypt_dek(self, encrypted_dek: bytes) -> bytes:
        """Unwrap a data key: the UTF-8 bytes of an encrypted key from ``get_dek``."""
    def encrypt(self, plaintext: bytes) -> bytes:
        """Encrypt bytes under the transit key; the server's ciphertext as UTF-8 bytes."""
    def decrypt(self, ciphertext: bytes) -> bytes:
        """Decrypt the UTF-8 bytes of a ciphertext of ``encrypt`` or of an encrypted data key."""
    def _verify_authentication(self) -> None:
        """Check the token with a self-lookup; OpenBaoAuthenticationError when refused."""
    def __repr__(self) -> str: ...

__all__ = [
    "OpenBaoKeyManagementService",
]
