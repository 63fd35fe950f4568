# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""An encryptor that rotates keys: values name the key of a key ring that sealed them."""

from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.encryptor.key_ring.key_ring import BaseKeyRing

class KeyRotatingEncryptor(BaseEncryptor):
    """Encrypts with the key ring's encryptor of the active key identifier and
    writes that identifier beside the inner ciphertext; decrypts with whichever
    key a ciphertext names. Changing the active key affects new values only.

    A ciphertext is standard base64 of the JSON text
    ``{"key_id": "<identifier>", "data": "<inner ciphertext>"}``.
    A re-entrant lock guards the active identifier only; encryption and
    decryption run in parallel from several threads.
    """

    key_ring: BaseKeyRing

    def __init__(self, key_ring: BaseKeyRing, active_key_id: str) -> None:
        """Keep the ring and the active identifier (the ring is not consulted: the first ``encrypt`` fails with the ring's KeyError if the identifier is not in the ring). An empty identifier raises ValueError."""
    @property
    def active_key_id(self) -> str:
        """The identifier of the key that ``encrypt`` uses. Setting it to an identifier that is not in the ring raises KeyError "Key with ID '<value>' does not exist", and to an empty one ValueError; either keeps the previous one."""
    @active_key_id.setter
    def active_key_id(self, value: str) -> None: ...
    def encrypt(self, plaintext: str) -> str:
        """Encrypt with the active key.

        Returns:
            base64 of {"key_id": <active identifier>, "data": <inner ciphertext>}.

        Raises:
            KeyError: The active identifier is not in the ring.
            ValueError: The active identifier, or the inner ciphertext, is empty (such a
                value could not be decrypted).
        """
    def decrypt(self, ciphertext: str) -> str:
        """Decrypt with the key the ciphertext names.

        Raises:
            ValueError: Not base64, UTF-8 or JSON (the decoder's error), or
                "Invalid ciphertext format: missing key_id or data".
            TypeError: The JSON text is not an object.
            KeyError: The named key is not in the ring.
        """

__all__ = [
    "KeyRotatingEncryptor",
]
