# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Coded errors raised by vorn-datastore, and their debug record."""

from typing import ClassVar

from vorn_core.exceptions import BaseError, DebugInfo

class DatastoreDebugInfo(DebugInfo, total=False):
    """Structured internal detail attached to the errors raised by vorn-datastore."""

    chunk_id: str
    """ID of the chunk being processed, when the error relates to a chunk."""
    stage: str
    """Stage of the operation that failed, such as `content` or `metadata`."""
    fields: list[str]
    """Names of the fields that failed, when applicable."""
    capability: str
    """Name of the capability involved, when applicable."""
    datastore_class: str
    """Name of the datastore class involved, when applicable."""

class BaseDatastoreError(BaseError, abstract=True):
    """Root of the normalized errors raised by vorn-datastore."""

    debug_info: DatastoreDebugInfo
    """Structured internal detail about this error."""

class EncryptionError(BaseDatastoreError, RuntimeError):
    """Raised when encrypting the content or metadata of a chunk fails."""
    code: ClassVar[str] = 'VORN-DS-ENCRYPTION'
    default_message: ClassVar[str] = 'Failed to encrypt chunk data. Check the encryption configuration and key, then retry.'

class DecryptionError(BaseDatastoreError, RuntimeError):
    """Raised when decrypting the content or metadata of a chunk fails."""
    code: ClassVar[str] = 'VORN-DS-DECRYPTION'
    default_message: ClassVar[str] = 'Failed to decrypt chunk data. Check that the encryption configuration and key match the ones used to encrypt the data, then retry.'

class CacheEvictionStartError(BaseDatastoreError, RuntimeError):
    """Raised when the cache eviction manager fails to start."""
    code: ClassVar[str] = 'VORN-DS-CACHE-EVICTION-START'
    default_message: ClassVar[str] = 'Failed to start cache eviction manager. Check the eviction manager configuration, then retry.'

class CacheEvictionCloseError(BaseDatastoreError, RuntimeError):
    """Raised when the cache eviction manager fails to close or stop."""
    code: ClassVar[str] = 'VORN-DS-CACHE-EVICTION-CLOSE'
    default_message: ClassVar[str] = 'Failed to close cache eviction manager. Check the eviction manager state, then retry.'

class EmbeddingInvocationError(BaseDatastoreError, RuntimeError):
    """Raised when embedding invocation still fails after all retries."""
    code: ClassVar[str] = 'VORN-DS-EMBEDDING-INVOCATION'
    default_message: ClassVar[str] = 'Embedding invocation failed after retries. Check the embedding model availability and input, then retry.'

class OpenBaoAuthenticationError(BaseDatastoreError, ValueError):
    """Raised when authenticating with OpenBao fails."""
    code: ClassVar[str] = 'VORN-DS-OPENBAO-AUTH'
    default_message: ClassVar[str] = 'Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry.'
