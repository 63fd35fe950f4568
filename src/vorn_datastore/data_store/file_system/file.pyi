# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The file capability of the file-system data store."""

from asyncio import Lock
from logging import Logger
from typing import Any, Final

from vorn_datastore.core.capabilities.file_capability import BaseFileCapability, FileMetadata

JSON_EXT: Final = '.json'

def _matches_prefix(key_norm: str, prefix_norm: str) -> bool:
    """Whether a key lies under a prefix (both with "/" separators): every prefix segment
    but the last names a whole key segment; the last one is a text prefix of the
    key's last segment, or names a whole segment when the key goes deeper."""

class FileSystemFileCapability(BaseFileCapability):
    """File capability over a directory tree: each key's value as a gzip payload under
    ``<root_dir>/<namespace>`` and its flat JSON metadata record under
    ``<root_dir>/<namespace>_metadata``. The record (expiry, encoding marker, content
    type and the caller's entries) is written last and is what makes a key exist.
    Writers of one key run one at a time; a failed or cancelled create or update
    leaves the stored file as it was."""

    root_dir: str
    namespace: str
    serialization_format: str
    strict_key_validation: bool
    current_version_dir: str
    metadata_dir: str
    _key_locks: dict[str, Lock]
    logger: Logger
    compression_extension: str

    def __init__(
        self,
        root_dir: str,
        namespace: str = 'v1',
        serialization_format: str = 'json',
        strict_key_validation: bool = True,
    ) -> None:
        """Check the format ("json" or "pickle") and the namespace (one directory name,
        not ending in "_metadata") and create the payload and metadata directories. With ``strict_key_validation`` keys holding a ".." segment or
        starting with "/" are refused; any key whose path would leave the namespace is
        refused either way."""
    async def create(
        self,
        key: str,
        value: Any,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Store a new file. ValueError when the key is refused or holds a live file, when
        ``ttl`` is no number or when the metadata's ``expire_time`` is neither None nor a
        number; encoding errors propagate. Nothing is written unless all of it is."""
    async def retrieve(self, key: str, **kwargs: Any) -> Any | None:
        """The stored value, or None when the file is absent, expired, or its payload is
        missing or corrupt (logged as a warning). Other read failures raise RuntimeError."""
    async def update(
        self,
        key: str,
        value: Any | None = None,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Replace the value and/or merge metadata, expiry and content type into an existing
        file (None leaves a part alone). ValueError for a missing or expired file; a
        failure leaves the stored payload and record as they were."""
    async def delete(self, key: str | list[str], **kwargs: Any) -> None:
        """Remove the files of one key or of each key of a list, in order; a missing file is
        no error."""
    async def clear(self, prefix: str | None = None, **kwargs: Any) -> None:
        """Remove every file under ``prefix`` (see ``_matches_prefix``), or the whole namespace
        when there is none."""
    async def list(
        self, prefix: str | None = None, include_expired: bool = False, **kwargs: Any
    ) -> dict[str, FileMetadata]:
        """Key -> metadata record of the files under ``prefix``; expired files are left out
        (and removed) unless ``include_expired``. A record whose ``expire_time`` is no
        number is skipped with a warning."""
    async def exists(self, key: str, **kwargs: Any) -> bool:
        """Whether the file exists and has not expired."""
    async def retrieve_metadata(self, key: str, **kwargs: Any) -> FileMetadata | None:
        """The file's metadata record, or None when it is absent, unreadable or expired."""
    def _validate_key(self, key: str) -> None:
        """Refuse an empty key and, with strict validation, one that could leave the namespace."""
    def _get_payload_path(self, key: str) -> str:
        """The path of the key's payload file, after creating its directory."""
    def _get_metadata_path(self, key: str) -> str:
        """The path of the key's metadata record, after creating its directory."""
    def _silent_delete(self, file_path: str) -> None:
        """Remove one file; a failure is logged at debug level."""
    def _serialize_value(self, value: Any) -> tuple[bytes, str]:
        """The gzip payload of a value and its encoding marker."""
    def _deserialize_value(self, data: bytes, encoding: str | None) -> Any:
        """The value of decompressed payload bytes under an encoding marker; a pickle is
        loaded only by a capability configured "pickle"."""
    def _merge_metadata_fields(
        self,
        meta_dict: dict[str, Any],
        encoding: str | None,
        metadata: dict[str, Any] | None,
        ttl: int | str | None,
        content_type: str | None,
    ) -> None:
        """Merge an update into a record in place: the caller's entries, then the expiry,
        the content type and the encoding marker (which caller entries never set)."""
    async def _async_write_bytes(self, file_path: str, data: bytes) -> None:
        """Create or truncate a file and write the bytes, off the event loop."""
    async def _async_write_json(self, file_path: str, data: dict[str, Any]) -> None:
        """Write the mapping's JSON text (as ``json.dumps`` writes it) to a file, off the event
        loop; a value without a JSON form fails before the file is touched."""
    async def _async_read_json(self, file_path: str) -> Any | None:
        """The parsed JSON value of a file, or None when it cannot be read or parsed."""
    async def _read_metadata_raw(self, key: str) -> FileMetadata | None:
        """The key's record as stored, without the expiry test; None when missing or unreadable."""
