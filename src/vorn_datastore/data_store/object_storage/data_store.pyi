# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The object-storage data store."""

from typing import Any

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.core.capabilities.file_capability import BaseFileCapability
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType

class ObjectStorageDataStore(BaseDataStore):
    """Data store whose one capability is file storage in one bucket of S3-compatible
    storage (``ObjectStorageFileCapability``, registered by ``with_file()``). The
    credentials are kept in memory only and never shown."""

    endpoint_url: str
    bucket_name: str
    access_key: str
    secret_key: str
    region: str | None
    object_prefix: str
    namespace: str
    serialization_format: str
    create_bucket: bool

    def __init__(
        self,
        endpoint_url: str,
        bucket_name: str,
        access_key: str,
        secret_key: str,
        region: str | None = None,
        object_prefix: str = '',
        namespace: str = '1.0.0',
        serialization_format: str = 'json',
        create_bucket: bool = False,
    ) -> None:
        """Record the settings (nothing is contacted until the file capability's first
        operation); ValueError for an empty endpoint or a format other than "json" or
        "pickle"."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """A new list holding ``CapabilityType.FILE``."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of unexpired files (expired ones met are removed). Filters are refused
        with ValueError; a failed count raises RuntimeError "Failed to get size: ..."."""
    def _initialize_file_capabilities(self, **kwargs: Any) -> BaseFileCapability:
        """A new ``ObjectStorageFileCapability`` from the store's settings as they are now;
        keyword arguments are ignored."""
