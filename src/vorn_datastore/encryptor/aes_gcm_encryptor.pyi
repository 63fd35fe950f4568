# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""AES-256-GCM encryption of texts under one 32-byte key."""

from typing import Final, NoReturn, TypeAlias

from vorn_datastore.encryptor.encryptor import BaseEncryptor

KEY_LENGTH_BYTES: Final[int]
"""32: AES-256."""
NONCE_LENGTH_BYTES: Final[int]
"""12: a 96-bit GCM nonce."""
Buffer: TypeAlias = bytes | bytearray | memoryview

class InvalidTag(Exception):
    """The AES-GCM authentication failed: the data was altered, or sealed under
    another key or nonce."""

class AESGCM:
    """The AES-256-GCM primitive of an AESGCMEncryptor, keyed once.

    ``encrypt`` returns the ciphertext followed by the 16-byte tag;
    ``decrypt`` checks the tag and raises InvalidTag when it does not match.
    Safe to use from several threads at once.
    """
    def __init__(self, key: Buffer) -> None: ...
    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None) -> bytes:
        """Seal `data` under `nonce` (8 to 128 bytes) with optional associated data; ciphertext then tag."""
    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None) -> bytes:
        """Open `data` (ciphertext then tag) sealed under `nonce`; InvalidTag when it does not authenticate."""
    def __repr__(self) -> str: ...
    def __reduce__(self) -> NoReturn:
        """AESGCM objects are not pickled: the key stays inside."""

class AESGCMEncryptor(BaseEncryptor):
    """AES-256-GCM under one 32-byte key that the caller hands over.

    A ciphertext is the standard base64 of nonce (12 bytes) | ciphertext | tag
    (16 bytes), without associated data; every encryption draws a fresh nonce
    from the operating system's secure random source. Safe to use from several
    threads at once: the encryptor holds no mutable state.
    """

    aesgcm: AESGCM
    """The primitive keyed with the encryptor's key. The key itself is held
    only inside it: no attribute, repr or pickle of either object shows it."""

    def __init__(self, key: bytes) -> None:
        """Key the encryptor.

        Args:
            key: Exactly 32 bytes.

        Raises:
            ValueError: The key is not 32 bytes long.
        """
    def encrypt(self, plaintext: str) -> str:
        """Encrypt a text.

        Returns:
            base64 of nonce, ciphertext of the UTF-8 bytes, and tag.
        """
    def decrypt(self, ciphertext: str) -> str:
        """Decrypt a ciphertext of ``encrypt``.

        Raises:
            binascii.Error: Not decodable base64 (ValueError for non-ASCII text).
            InvalidTag: Sealed under another key, altered, or too short.
            UnicodeDecodeError: The opened bytes are not UTF-8.
        """

__all__ = [
    "AESGCMEncryptor",
    "KEY_LENGTH_BYTES",
    "NONCE_LENGTH_BYTES",
]
