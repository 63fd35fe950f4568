# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The cache interface and the key-matching strategies."""

from abc import ABC, abstractmethod
from collections.abc import Callable
from enum import StrEnum
from typing import Any

class MatchingStrategy(StrEnum):
    """How a requested key is matched against the stored keys."""

    EXACT = 'exact'
    FUZZY = 'fuzzy'
    SEMANTIC = 'semantic'

class BaseCache(ABC):
    """Interface of the caches: values under text keys, found again by exact, fuzzy
    or semantic key matching, and a decorator that caches function results."""
    @abstractmethod
    def cache(
        self,
        key_func: Callable[..., str] | None = None,
        name: str = '',
        matching_strategy: MatchingStrategy = MatchingStrategy.EXACT,
        matching_config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """A decorator that caches the results of the function it wraps."""
    @abstractmethod
    async def retrieve(self, key: str, **kwargs: Any) -> Any:
        """The value cached under a key matching ``key``, or None."""
    @abstractmethod
    async def store(self, key: str, value: Any, **kwargs: Any) -> None:
        """Cache ``value`` under ``key``."""
    @abstractmethod
    async def delete(self, key: str | list[str]) -> None:
        """Remove the entry of a key, or of each key of a list."""
    @abstractmethod
    async def clear(self) -> None:
        """Remove every entry."""
