# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Field-level encryption of chunks and update values."""

from collections.abc import Callable, Collection, Mapping
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class EncryptionCapability:
    """Encrypts the chosen fields of chunks on the way in and decrypts them on the
    way out, through one encryptor.

    Field names are "content" and "metadata.<path>" (keys joined with "."),
    compared exactly. Only content and metadata values are ever encrypted;
    content is encrypted as its text form, while a configured metadata value
    must be text or None (anything else is refused with ValueError, as it
    could not be read back as written). Chunk failures raise
    EncryptionError / DecryptionError with debug information.
    """

    encryptor: BaseEncryptor

    def __init__(self, encryptor: BaseEncryptor, encrypted_fields: Collection[str] | None) -> None:
        """Use ``encryptor`` for the field names in ``encrypted_fields`` (the collection
        itself is kept; empty or None means no field)."""
    @property
    def is_enabled(self) -> bool:
        """Whether any field is configured."""
    @property
    def encryption_config(self) -> Collection[str]:
        """The configured field names (the collection itself)."""
    def encrypt_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """New chunks with the configured fields encrypted; the list itself when disabled."""
    def decrypt_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """New chunks (scores kept) with the configured fields decrypted; the list itself when disabled."""
    async def encrypt_embedded_chunks(
        self, chunks: list[Chunk], em_invoker: BaseEMInvoker
    ) -> list[tuple[Chunk, Vector]]:
        """Embed the plaintext of the chunks with one invoker call: (chunk, Vector) pairs,
        chunks not yet encrypted. Empty when there are no chunks or encryption is off."""
    def encrypt_update_values(
        self, update_values: Mapping[str, Any], content_field_name: str = 'content'
    ) -> dict[str, Any]:
        """A new mapping: content moved under ``content_field_name`` (as text, encrypted
        when configured) and configured metadata values encrypted, under "metadata"
        and as other top-level keys (direct metadata updates) alike."""
    def encrypt_field(self, value: str) -> str:
        """The encryptor's ciphertext of ``value``."""
    def decrypt_field(self, value: str) -> str:
        """The encryptor's plaintext of ``value``."""
    def _should_encrypt_metadata_field(self, metadata_key: str) -> bool:
        """Whether "metadata.<metadata_key>" is configured."""
    def _transform_metadata_dict(
        self, metadata: Mapping[str, Any], transform_func: Callable[[str], str], parent_key: str = ''
    ) -> Mapping[str, Any]:
        """A new mapping with the configured leaves transformed (nested mappings walked);
        the input itself when it or the field set is empty."""
    def _encrypt_metadata_dict(self, metadata: Mapping[str, Any]) -> Mapping[str, Any]:
        """Metadata with configured values encrypted."""
    def _decrypt_metadata_dict(self, metadata: Mapping[str, Any]) -> Mapping[str, Any]:
        """Metadata with configured values decrypted."""
    def _encrypt_single_chunk(self, chunk: Chunk) -> Chunk:
        """A new, encrypted chunk."""
    def _decrypt_single_chunk(self, chunk: Chunk) -> Chunk:
        """A new, decrypted chunk with the input's score."""

def encrypt_chunks_if_enabled(encryption: EncryptionCapability | None, chunks: list[Chunk]) -> list[Chunk]:
    """``encryption.encrypt_chunks(chunks)`` when encryption is given and enabled, else ``chunks``."""

def decrypt_chunks_if_enabled(encryption: EncryptionCapability | None, chunks: list[Chunk]) -> list[Chunk]:
    """``encryption.decrypt_chunks(chunks)`` when encryption is given and enabled, else ``chunks``."""

def encrypt_update_values_if_enabled(
    encryption: EncryptionCapability | None, update_values: Mapping[str, Any]
) -> Mapping[str, Any]:
    """``encryption.encrypt_update_values(update_values)`` when encryption is given and enabled, else ``update_values``."""
