# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-value cache in an S3-compatible object store."""

from collections.abc import Iterator
from logging import Logger
from typing import Any, ClassVar, Literal

from minio import Minio

from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class ObjectStorageHybridCache(BaseHybridCache):
    """A key-value cache in one bucket of an S3-compatible object store: per entry a
    gzip payload object and a JSON record object (expiry and format) under
    ``object_prefix/cache_version``. The client is made and the bucket checked on
    the first operation; every request runs on a worker thread. A payload is
    decoded only in the cache's own format."""

    logger: Logger
    """The logger named after the instance's class."""
    endpoint_url: str
    """The endpoint URL, as given."""
    bucket_name: str
    """The bucket of every object of the cache."""
    region: str | None
    """The region of the client and of a bucket the cache makes."""
    cache_version: str
    """The version segment of the object names."""
    serialization_format: str
    """"json" or "pickle"."""
    compression_extension: str
    """The payload name extension of the format."""
    create_bucket: bool
    """Whether a missing bucket is made on first use."""
    object_prefix: str
    """The given prefix without leading and trailing "/"."""
    VALID_FORMATS: ClassVar[dict[str, str]] = ...
    """The formats and their payload name extensions."""

    def __init__(
        self,
        endpoint_url: str,
        access_key: str,
        secret_key: str,
        bucket_name: str,
        region: str | None = None,
        object_prefix: str = '',
        cache_version: str = '1.0.0',
        serialization_format: Literal['json', 'pickle'] = 'json',
        key_matcher: BaseKeyMatcher | None = None,
        create_bucket: bool = False,
    ) -> None:
        """Checks the format and the endpoint URL (http or https); no request is sent."""
    def _initialize_bucket(self) -> None:
        """Finds the bucket, or makes it in ``region`` when ``create_bucket``."""
    def _get_client(self) -> Minio:
        """The client, made on first use."""
    def _create_minio_client(self) -> Minio:
        """A client for the endpoint's host and port (an IPv6 host keeps its brackets)."""
    def _get_payload_object_name(self, key: str) -> str:
        """The payload object name of ``key``."""
    def _get_metadata_object_name(self, key: str) -> str:
        """The record object name of ``key``."""
    def _get_key_from_metadata_object_name(self, metadata_object_name: str) -> str:
        """The key of a record object name."""
    def _serialize_value(self, value: Any) -> bytes:
        """The value in the cache's format, gzip-compressed."""
    def _deserialize_value(self, data: bytes, format_hint: str | None = None) -> Any:
        """Decodes a decompressed payload; a format other than the cache's own gives None."""
    def _write_objects(
        self, payload_object_name: str, payload_data: bytes, metadata_object_name: str, metadata_data: bytes
    ) -> None:
        """Puts the payload, then the record; a failed put removes both and is raised."""
    def _read_object(self, key: str, metadata_object_name: str, payload_object_name: str) -> Any:
        """The live value of an entry, or None (an expired entry is removed)."""
    def _close_response(self, response: Any) -> None:
        """Closes a response and releases its connection."""
    def _safe_remove_object_sync(self, object_name: str) -> None:
        """Removes an object; a failure is logged at debug and swallowed."""
    def _delete_objects(self, payload_object_name: str, metadata_object_name: str) -> list[dict[str, Any]]:
        """Removes the payload, then the record; the refused removals (a missing object is
        none)."""
    def _clear_objects(self, prefix_to_clear: str) -> list[dict[str, Any]]:
        """Removes every object under the prefix; the refused removals."""
    def _iter_metadata_object_names(self, client: Minio) -> Iterator[str]:
        """The record object names, lazily."""
    def _load_metadata_object(self, client: Minio, metadata_object_name: str) -> dict[str, Any] | None:
        """A record, or None when it is no JSON object."""
    def _process_metadata_object(
        self, client: Minio, metadata_object_name: str, objects_to_cleanup: list[tuple[str, str]]
    ) -> str | None:
        """The key of a live record; broken and expired ones are queued for removal."""
    def _cleanup_objects(self, objects_to_cleanup: list[tuple[str, str]]) -> None:
        """Removes the queued objects, best effort."""
    def _list_and_filter_keys(self) -> set[str]:
        """The keys of the live records, cleaning up the others."""
    async def _ensure_initialized(self) -> None:
        """Makes the client and checks the bucket once (RuntimeError on failure)."""
    async def retrieve_all_keys(self) -> set[str]:
        """The keys of the live records; expired and broken ones are removed."""
    async def _clear(self) -> None:
        """Removes every object under the version's prefix; refused removals raised together."""
    async def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Puts the payload, then the record."""
    async def _retrieve(self, key: str) -> Any:
        """The live value under ``key``, or None."""
    async def _delete(self, key: str | list[str]) -> None:
        """Removes both objects of a key, or of each key of a list; refused removals (a
        missing object is none) are raised together as Exception once all ran."""
