# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The interface of the key matchers of the key-value caches."""

from abc import ABC, abstractmethod
from typing import ClassVar

class BaseKeyMatcher(ABC):
    """Decides which key held by a key-value cache answers a lookup key.

    The cache tells its matcher of every key it stores or deletes and of every
    clearing. When ``requires_all_keys`` is true the cache hands every live key
    to ``retrieve``; when false it reads the lookup key directly.
    """

    requires_all_keys: ClassVar[bool] = True
    """Whether the cache must gather all of its live keys for a lookup."""

    @abstractmethod
    async def store(self, key: str) -> None:
        """Record ``key``, whose entry is being stored."""
    @abstractmethod
    async def retrieve(self, key: str, cached_keys: set[str]) -> str | None:
        """The member of ``cached_keys`` that answers ``key``, or None."""
    @abstractmethod
    async def delete(self, key: str | list[str]) -> None:
        """Forget a key, or each key of a list, being removed from the cache."""
    @abstractmethod
    async def clear(self) -> None:
        """Forget every key: the cache is being emptied."""
