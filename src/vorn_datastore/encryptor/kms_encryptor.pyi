# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Envelope encryption: a fresh data key per value from a key-management service."""

from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.kms import BaseKeyManagementService

class KmsEncryptor(BaseEncryptor):
    """Envelope encryption: each value is sealed with AES-256-GCM under a data key
    of its own, issued by the key-management service, and carries that key in
    wrapped form. Only the service can unwrap it.

    A ciphertext is standard base64 of the JSON text
    ``{"encrypted_data": "<AES-GCM form>", "encrypted_dek": "<wrapped key>"}``.
    Every ``encrypt`` calls the service's ``get_dek`` once and every ``decrypt``
    its ``decrypt`` once; nothing is cached. Thread-safe as far as the service is.
    """

    kms: BaseKeyManagementService

    def __init__(self, kms: BaseKeyManagementService) -> None:
        """Keep the key-management service (not called here)."""
    def encrypt(self, plaintext: str) -> str:
        """Encrypt under a new data key.

        Raises:
            ValueError: The service's data key is not 32 bytes, or get_dek gave no pair.
            TypeError: The encrypted data key is not a text.
        """
    def decrypt(self, ciphertext: str) -> str:
        """Unwrap the value's data key through the service's ``decrypt`` and open the value.

        Raises:
            ValueError: Not base64, UTF-8 or JSON (the decoder's error).
            KeyError: A member is missing ("encrypted_data" is read first).
            TypeError: The JSON text is not an object, or the wrapped key is not a text.
            InvalidTag: The value does not open under the data key.
        """

__all__ = [
    "KmsEncryptor",
]
