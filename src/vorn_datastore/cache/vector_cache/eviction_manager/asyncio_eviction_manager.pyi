# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""In-process eviction on the host's event loop."""

from asyncio import Task
from logging import Logger
from typing import Any

from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

class AsyncIOEvictionManager(BaseEvictionManager):
    """Runs eviction passes as one task on the event loop: a pass, then ``check_interval``
    seconds of waiting, while started."""

    task: Task[None] | None
    running: bool
    _logger: Logger

    def __init__(self, vector_store: Any, eviction_strategy: BaseEvictionStrategy, check_interval: float = 60) -> None:
        """``check_interval`` (seconds) must be above 0; nothing starts."""
    def start(self) -> None:
        """Start the eviction task on the running loop (once)."""
    def stop(self) -> None:
        """Cancel the eviction task without waiting for it."""
    async def close(self) -> None:
        """Cancel the eviction task and wait until it has ended."""
    async def _evict(self) -> None:
        """The eviction task: passes separated by ``check_interval`` seconds."""
