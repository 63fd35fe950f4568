# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The file-system data store."""

from typing import Any

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.core.capabilities.file_capability import BaseFileCapability
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType

class FileSystemDataStore(BaseDataStore):
    """Data store whose one capability is file storage in a local directory tree
    (``FileSystemFileCapability``, registered by ``with_file()``). Keys that could
    leave the namespace are always refused."""

    root_dir: str
    namespace: str
    serialization_format: str

    def __init__(self, root_dir: str, namespace: str = '1.0.0', serialization_format: str = 'json') -> None:
        """Record the settings (nothing is created until ``with_file()``); ValueError for a
        format other than "json" or "pickle"."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """A new list holding ``CapabilityType.FILE``."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of unexpired files (expired ones met are removed). Filters are refused
        with ValueError; a failed count raises RuntimeError "Failed to get size: ..."."""
    def _initialize_file_capabilities(self, **kwargs: Any) -> BaseFileCapability:
        """A new ``FileSystemFileCapability`` from the store's settings as they are now, with
        strict key validation; keyword arguments are ignored."""
