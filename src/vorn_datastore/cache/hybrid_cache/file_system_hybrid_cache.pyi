# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The key-value cache on the local disk."""

from logging import Logger
from typing import Any

from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher

class FileSystemHybridCache(BaseHybridCache):
    """A key-value cache on the local disk: per entry a gzip payload file in the
    version directory ``cache_dir/cache_version`` and a JSON record
    ``{"expire_time": ...}`` in its ``_metadata`` directory, each written to a new
    temporary file of a random name and renamed into place; links at an entry's
    file names are never followed. Keys holding NUL are refused (ValueError). Version directories the cache makes are
    marked; only marked ones are removed (other versions at construction, and by
    ``clear``), so other content of ``cache_dir`` is kept."""

    logger: Logger
    """The logger named after the instance's class."""
    cache_dir: str
    """The root directory, as given."""
    cache_version: str
    """The version name."""
    current_version_dir: str
    """``cache_dir`` joined with ``cache_version``: the payload files."""
    metadata_dir: str
    """The ``_metadata`` directory of the version: the records."""
    serialization_format: str
    """"json" or "pickle"."""
    compression_extension: str
    """"json.gz" or "pkl.gz": the payload file extension."""

    def __init__(
        self,
        cache_dir: str,
        cache_version: str = '1.0.0',
        serialization_format: str = 'json',
        key_matcher: BaseKeyMatcher | None = None,
    ) -> None:
        """Checks ``cache_version`` (one directory name: not empty, "." or "..", without
        "/" or NUL; ValueError "Invalid cache version: ..."), creates the version and
        metadata directories (with missing parents), removes the marked directories of
        other versions, then checks the format (ValueError "Invalid serialization
        format: ..." unless "json" or "pickle")."""
    def _clear_other_version(self) -> None:
        """Removes the marked version directories of ``cache_dir`` other than this version's
        (a failure is logged at info and skipped); unmarked entries are kept."""
    def _silent_delete(self, file_path: str) -> None:
        """Removes a file, ignoring every error."""
    def _save_cache_data(self, key: str, value: Any) -> str:
        """Writes the gzip payload of ``value`` (level 9) through a new temporary file;
        returns its path. A key with "/" raises FileNotFoundError and one with NUL
        ValueError before any file is made."""
    def _save_cache_metadata(self, key: str, value: dict[str, Any]) -> str:
        """Writes the JSON record ``value`` of ``key`` through a new temporary file; returns
        its path."""
    async def retrieve_all_keys(self) -> set[str]:
        """The keys of the live records; expired and broken entries are removed through
        ``_delete`` (a broken record is logged at info first)."""
    async def _clear(self) -> None:
        """Removes this version's directory and the other marked versions, then makes the
        empty version and metadata directories again."""
    async def _store(self, key: str, value: Any, ttl: int | None = None) -> None:
        """Writes the payload, then the record (expiry ``ttl`` seconds from now; None or 0:
        never); a failed record write removes the new payload."""
    async def _retrieve(self, key: str) -> Any:
        """The value under ``key``, or None (missing, expired: removed, or unreadable: logged)."""
    async def _lookup(self, key: str) -> tuple[Any] | None:
        """``(value,)`` for a live entry under ``key``, else None."""
    async def _delete(self, key: str | list[str]) -> None:
        """Removes both files of a key, or of each key of a list; failed removals are
        collected and raised together as Exception once every other removal ran."""
