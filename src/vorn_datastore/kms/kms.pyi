# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-management service contract."""

from abc import ABC, abstractmethod

class BaseKeyManagementService(ABC):
    """A service that holds a key-encryption key which never leaves it, issues
    data-encryption keys with their encrypted form, unwraps them, and encrypts
    and decrypts small values under the key-encryption key.

    Implementations keep no state between calls and must tolerate concurrent
    calls from several threads. ``decrypt`` must also unwrap the UTF-8 bytes of
    an encrypted data key from ``get_dek``, as ``decrypt_dek`` does.
    """
    @abstractmethod
    def get_dek(self) -> tuple[bytes, str]:
        """Retrieve or generate a Data Encryption Key (DEK) and its encrypted form."""
    @abstractmethod
    def decrypt_dek(self, encrypted_dek: bytes) -> bytes:
        """Decrypt an encrypted Data Encryption Key (DEK)."""
    @abstractmethod
    def encrypt(self, plaintext: bytes) -> bytes:
        """Encrypt plaintext data."""
    @abstractmethod
    def decrypt(self, ciphertext: bytes) -> bytes:
        """Decrypt ciphertext data."""

__all__ = [
    "BaseKeyManagementService",
]
