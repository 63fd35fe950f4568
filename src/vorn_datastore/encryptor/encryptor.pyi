# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The encryptor contract: one text in, one text out."""

from abc import ABC, abstractmethod

class BaseEncryptor(ABC):
    """Turns one text into one ciphertext text and back, synchronously.

    Implementations must allow ``encrypt`` and ``decrypt`` to be called
    concurrently from several threads on one instance.
    """
    @abstractmethod
    def encrypt(self, plaintext: str) -> str:
        """Encrypts the plain text into cipher text."""
    @abstractmethod
    def decrypt(self, ciphertext: str) -> str:
        """Decrypts cipher text back into the plain text that was encrypted."""

__all__ = [
    "BaseEncryptor",
]
