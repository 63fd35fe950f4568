# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Eviction as one long-running Celery job."""

from typing import Any

from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy

TASK_ID_HASH_LENGTH: int

class CeleryEvictionManager(BaseEvictionManager):
    """Hands a cache's periodic eviction to a Celery worker: ``start`` sends one job
    (or takes over the one a worker reports), ``stop`` revokes it."""

    celery_app: Any
    datastore_config: dict[str, Any]
    eviction_strategy_config: dict[str, Any]
    max_runs: int | None
    queue: str
    task_name: str
    result: Any
    task_id: str

    def __init__(
        self,
        vector_store: Any,
        eviction_strategy: BaseEvictionStrategy,
        celery_app: Any,
        datastore_config: dict[str, Any],
        eviction_strategy_config: dict[str, Any],
        check_interval: int = 60,
        max_runs: int | None = None,
        queue: str = 'cache_eviction',
        task_name: str = 'vorn_datastore.cache.evict_loop',
        task_id: str | None = None,
    ) -> None:
        """Needs Celery. The task id is derived from the records (without credentials), the
        interval and the queue unless given. ``datastore_config["credentials"]`` may be
        ``{"from_env": NAME}``, which the worker reads from its own environment."""
    def _is_task_running_or_reserved(self) -> bool:
        """Whether a worker reports this manager's job as active or reserved."""
    def start(self) -> None:
        """Send the job, unless a worker already runs it (then hold a handle on it)."""
    def stop(self) -> None:
        """Revoke (and terminate) the held job and forget it."""
    async def close(self) -> None:
        """As ``stop``."""
