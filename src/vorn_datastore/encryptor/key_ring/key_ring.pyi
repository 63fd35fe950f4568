# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-ring contract: encryptors under key identifiers."""

from abc import ABC, abstractmethod

from vorn_datastore.encryptor.encryptor import BaseEncryptor

class BaseKeyRing(ABC):
    """Holds encryptors side by side, each under a key identifier (a text matched
    exactly), so that one component can encrypt with one key and still decrypt
    values written under others."""
    @abstractmethod
    def get(self, key_id: str) -> BaseEncryptor:
        """Return the encryptor registered under ``key_id``.

        Raises:
            KeyError: No encryptor stands under ``key_id``.
        """
    @abstractmethod
    def add(self, key_id: str, encryptor: BaseEncryptor) -> None:
        """Register ``encryptor`` under a new ``key_id``.

        Raises:
            KeyError: ``key_id`` is already in the ring.
        """
    @abstractmethod
    def remove(self, key_id: str) -> None:
        """Delete the entry of ``key_id``.

        Raises:
            KeyError: ``key_id`` is not in the ring.
        """

__all__ = [
    "BaseKeyRing",
]
