# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The file capability of the object-storage data store."""

from asyncio import Lock
import builtins
from logging import Logger
from typing import Any, Final

from vorn_datastore.core.capabilities.file_capability import BaseFileCapability, FileMetadata

VALID_FORMATS: Final[dict[str, str]]
DEFAULT_EXTENSION: Final[str]

class ObjectStorageFileCapability(BaseFileCapability):
    """File capability over one bucket of S3-compatible storage: each key's value as a
    gzip payload object under a fresh generation and one flat JSON metadata object
    (expiry, encoding marker, content type, payload object name and the caller's
    entries), written last, which is what makes a key exist. A failed or cancelled
    create or update leaves the stored file as it was and no new object behind."""

    logger: Logger
    endpoint_url: str
    bucket_name: str
    region: str | None
    namespace: str
    serialization_format: str
    create_bucket: bool
    object_prefix: str
    _payload_prefix: str
    _metadata_prefix: str
    _access_key: str
    _secret_key: str
    _client: Any | None
    _initialized: bool
    _init_lock: Lock

    def __init__(
        self,
        endpoint_url: str,
        access_key: str,
        secret_key: str,
        bucket_name: str,
        region: str | None = None,
        object_prefix: str = '',
        namespace: str = '1.0.0',
        serialization_format: str = 'json',
        create_bucket: bool = False,
    ) -> None:
        """Check the format ("json" or "pickle") and the endpoint (an http or https URL) and
        record the settings; no request is made and the client library is not loaded
        until the first operation."""
    async def create(
        self,
        key: str,
        value: Any,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Store a new file. ValueError when the key is empty or holds a live file, when ``ttl``
        is no number or when the metadata's ``expire_time`` is neither None nor a number;
        encoding errors propagate before any request. A failed put leaves no new object."""
    async def retrieve(self, key: str, **kwargs: Any) -> Any | None:
        """The stored value, or None when the file is absent or expired, or its payload object
        is missing or corrupt (logged as a warning). Other failures (a missing bucket, a
        refused request) raise RuntimeError."""
    async def update(
        self,
        key: str,
        value: Any | None = None,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Replace the value (a new payload object; the old one is removed after the record
        names the new one) and/or merge metadata, expiry and content type into an existing
        file (None leaves a part alone). ValueError for a missing or expired file."""
    async def delete(self, key: str | list[str], **kwargs: Any) -> None:
        """Remove the objects of one key or of each key of a list, in order; a missing file is
        no error."""
    async def clear(self, prefix: str | None = None, **kwargs: Any) -> None:
        """Delete every key that starts with ``prefix`` (a plain text prefix), or every key."""
    async def list(
        self, prefix: str | None = None, include_expired: bool = False, **kwargs: Any
    ) -> dict[str, FileMetadata]:
        """Key -> metadata record of the keys that start with ``prefix`` (a plain text prefix:
        "a/b" also selects "a/bc/d"); expired files are left out (and removed) unless
        ``include_expired``. A record whose ``expire_time`` is no number is skipped with a
        warning."""
    async def exists(self, key: str, **kwargs: Any) -> bool:
        """Whether the file exists and has not expired (an expired one is removed)."""
    async def retrieve_metadata(self, key: str, **kwargs: Any) -> FileMetadata | None:
        """The file's metadata record, or None when it is absent, corrupt or expired (an
        expired one is removed). Other read failures raise RuntimeError."""
    def _validate_key(self, key: str) -> None:
        """Refuse an empty key (ValueError) and one that is not text (TypeError)."""
    async def _ensure_initialized(self) -> None:
        """Check (or create) the bucket once per instance; concurrent first calls make one check."""
    def _initialize_bucket(self) -> None:
        """Blocking: the bucket check, creating the bucket when ``create_bucket`` allows."""
    def _get_client(self) -> Any:
        """Blocking: the client, built on first use."""
    def _create_minio_client(self) -> Any:
        """Blocking: a new client for the endpoint (TLS for https)."""
    def _get_payload_object_name(self, key: str, generation: str = '') -> str:
        """The payload object name of a key, with the generation when one is given."""
    def _get_metadata_object_name(self, key: str) -> str:
        """The metadata object name of a key."""
    def _put_raw_object(self, object_name: str, data: bytes, content_type: str) -> None:
        """Blocking: store one object whole."""
    def _get_raw_object(self, object_name: str) -> bytes:
        """Blocking: the whole content of one object; the client's error when it cannot be read."""
    def _remove_raw_object(self, object_name: str) -> None:
        """Blocking: remove one object; a failure is logged at debug level, never raised."""
    def _list_objects(self, prefix: str) -> builtins.list[Any]:
        """Blocking: every object whose name starts with ``prefix``, at any depth."""
    async def _read_metadata_raw(self, key: str) -> FileMetadata | None:
        """The key's record as stored, without the expiry test; None when missing or unreadable."""
    def _serialize_value(self, value: Any) -> tuple[bytes, str]:
        """The gzip payload of a value and its encoding marker."""
    def _deserialize_value(self, data: bytes, encoding: str | None) -> Any:
        """The value of decompressed payload bytes under an encoding marker; a pickle is
        loaded only by a capability configured "pickle"."""
