# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The interface of the eviction managers."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

class BaseEvictionManager(ABC):
    """Runs one eviction strategy against one store, pass after pass, while started."""

    vector_store: Any
    eviction_strategy: BaseEvictionStrategy
    check_interval: float

    def __init__(self, vector_store: Any, eviction_strategy: BaseEvictionStrategy, check_interval: float = 60) -> None:
        """Keep the store, the strategy and the seconds between passes."""
    @abstractmethod
    def start(self) -> None:
        """Begin periodic eviction."""
    @abstractmethod
    def stop(self) -> None:
        """End periodic eviction."""
