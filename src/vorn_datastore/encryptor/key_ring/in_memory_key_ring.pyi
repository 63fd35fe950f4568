# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A key ring kept in process memory."""

from collections.abc import MutableMapping

from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.encryptor.key_ring.key_ring import BaseKeyRing

class InMemoryKeyRing(BaseKeyRing):
    """Encryptors under key identifiers, kept in process memory only.

    ``encryptors`` is the store: a mapping given with entries is shared with the
    caller (changes on either side are seen by the other); none or an empty one
    gives the ring a new mapping of its own. ``add`` never replaces an entry:
    replacing takes ``remove`` and then ``add``.
    """

    encryptors: MutableMapping[str, BaseEncryptor]

    def __init__(self, encryptors: MutableMapping[str, BaseEncryptor] | None = None) -> None:
        """Build a ring on ``encryptors`` (a mapping from key identifier to encryptor), or on a new empty mapping.

        Raises:
            ValueError: An identifier in ``encryptors`` is empty.
        """
    def get(self, key_id: str) -> BaseEncryptor:
        """Return the encryptor registered under ``key_id`` (the object itself).

        Raises:
            KeyError: "Key with ID '<key_id>' does not exist".
        """
    def add(self, key_id: str, encryptor: BaseEncryptor) -> None:
        """Register ``encryptor`` under a new ``key_id``.

        Raises:
            ValueError: ``key_id`` is empty (nothing under it could be decrypted).
            KeyError: "Key with ID '<key_id>' already exists"; the first encryptor stays.
        """
    def remove(self, key_id: str) -> None:
        """Delete the entry of ``key_id``.

        Raises:
            KeyError: "Key with ID '<key_id>' does not exist".
        """

__all__ = [
    "InMemoryKeyRing",
]
