# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The versioned key-value secret-store contract and the records that cross it."""

from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping
from typing import Any

from pydantic import BaseModel

class Metadata(BaseModel):
    """The state of one version of a secret."""

    version: int
    """The version number."""
    created_time: str | None = None
    """When the version was created, as text."""
    deletion_time: str | None = None
    """When the version was soft-deleted, as text."""
    destroyed: bool = False
    """Whether the version has been destroyed."""
    custom_metadata: dict[str, str] | None = None
    """Free metadata attached to the secret."""

    def __init__(
        self,
        version: int,
        created_time: str | None = None,
        deletion_time: str | None = None,
        destroyed: bool = False,
        custom_metadata: dict[str, str] | None = None,
    ) -> None: ...
    def __hash__(self: Any) -> int: ...

class Secret(BaseModel):
    """One version of a secret as read."""

    data: dict[str, str]
    """The secret's keys and values."""
    metadata: Metadata
    """The state of the version that was read."""

    def __init__(self, data: dict[str, str], metadata: Metadata) -> None: ...
    def __hash__(self: Any) -> int: ...

class ReadOption(BaseModel):
    """Options of a read."""

    version: int | None = None
    """The version to read; None reads the current version."""

    def __init__(self, version: int | None = None) -> None: ...
    def __hash__(self: Any) -> int: ...

class WriteOption(BaseModel):
    """Options of a write."""

    cas: int | None = None
    """The check-and-set version: the write succeeds only if the store holds this version; None: no test."""

    def __init__(self, cas: int | None = None) -> None: ...
    def __hash__(self: Any) -> int: ...

class BaseKeyValueStore(ABC):
    """A versioned key-value secret store.

    A secret is a mapping of string keys to string values kept under a path.
    Every write makes a new numbered version; older versions stay readable
    until soft-deleted (restorable) or destroyed (for good). Operations are
    synchronous; the interface keeps no state.
    """
    @abstractmethod
    def read(self, path: str, *, options: ReadOption | None = None) -> Secret:
        """Read a version of the secret at ``path`` (the current one unless
        ``options.version`` names another).

        Raises:
            requests.RequestException: The secret cannot be read.
        """
    @abstractmethod
    def write(self, path: str, data: Mapping[str, str], *, options: WriteOption | None = None) -> None:
        """Store ``data`` as the whole content of a new version (check-and-set with
        ``options.cas``).

        Raises:
            requests.RequestException: The secret cannot be written.
        """
    @abstractmethod
    def delete(self, path: str, *, versions: Iterable[int]) -> None:
        """Soft-delete the listed versions (restorable by ``undelete``)."""
    @abstractmethod
    def undelete(self, path: str, *, versions: Iterable[int]) -> None:
        """Restore the listed soft-deleted versions."""
    @abstractmethod
    def destroy(self, path: str, *, versions: Iterable[int]) -> None:
        """Destroy the listed versions for good."""
    @abstractmethod
    def list(self, path: str) -> list[str]:
        """The names of the child keys at ``path``."""
    def patch(self, path: str, data: Mapping[str, str], *, cas: int | None = None) -> None:
        """Merge ``data`` into the current version and write it as a new version.

        Each of up to three attempts reads the current version, merges the given
        keys over it and writes with check-and-set: ``cas`` when it is a non-zero
        number, else the version just read. A write refused with status 400 or
        409 starts the next attempt; any other failure, or the refusal of the
        last attempt, reaches the caller unchanged. Reads are never retried.
        """

__all__ = [
    "Metadata",
    "Secret",
    "ReadOption",
    "WriteOption",
    "BaseKeyValueStore",
]
