# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The file store contract of the data stores."""

from abc import ABC, abstractmethod
from typing import Any, TypeAlias

FileMetadata: TypeAlias = dict[str, Any]

class BaseFileCapability(ABC):
    """Asynchronous contract of a file store: payloads under text keys, each with
    optional metadata, a time-to-live and a content type. Expired files count as
    absent. Each operation takes further back-end-specific keyword arguments."""
    @abstractmethod
    async def create(
        self,
        key: str,
        value: Any,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Store a new file; ValueError when the key is empty, invalid or present."""
    @abstractmethod
    async def retrieve(self, key: str, **kwargs: Any) -> Any | None:
        """The file's content, or None when it is absent or expired."""
    @abstractmethod
    async def update(
        self,
        key: str,
        value: Any | None = None,
        metadata: dict[str, Any] | None = None,
        ttl: int | str | None = None,
        content_type: str | None = None,
        **kwargs: Any,
    ) -> None:
        """Change the content or metadata of an existing file; ValueError when the
        key is empty, invalid or not present."""
    @abstractmethod
    async def delete(self, key: str | list[str], **kwargs: Any) -> None:
        """Remove one file, or each file of a list of keys."""
    @abstractmethod
    async def clear(self, prefix: str | None = None, **kwargs: Any) -> None:
        """Remove every file whose key starts with ``prefix`` (every file when None)."""
    @abstractmethod
    async def list(
        self, prefix: str | None = None, include_expired: bool = False, **kwargs: Any
    ) -> dict[str, FileMetadata]:
        """Key -> FileMetadata of the files whose key starts with ``prefix``; expired
        files only with ``include_expired``."""
    @abstractmethod
    async def exists(self, key: str, **kwargs: Any) -> bool:
        """Whether the file exists and has not expired."""
    @abstractmethod
    async def retrieve_metadata(self, key: str, **kwargs: Any) -> FileMetadata | None:
        """The file's FileMetadata, or None when it is absent or expired."""
