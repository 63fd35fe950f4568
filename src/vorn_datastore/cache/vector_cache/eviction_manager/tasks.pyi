# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The eviction job of a Celery worker, its Redis lock and the resources a run opens."""

from asyncio import Event, Task
from collections.abc import Callable
from logging import Logger
from typing import Any

from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import BaseEvictionStrategy
from vorn_datastore.data_store.base import BaseDataStore

logger: Logger
TASK_ID_HASH_LENGTH: int
LUA_RELEASE_SCRIPT: str
LUA_REFRESH_SCRIPT: str

def _derive_lock_key(datastore_config: dict[str, Any], queue: str = 'cache_eviction') -> str:
    """"vorn_evict_lock:" and 16 hexadecimal digits of the store record (without its
    credentials) and the queue."""

def _is_token_match(current_val: str | bytes | None, execution_token: str) -> bool:
    """Whether a GET reply (text, or UTF-8 bytes) is exactly the token; an empty reply never is."""

async def _eval_lua_script(client: Any, script: str, key_count: int, *args: Any) -> bool | None:
    """EVAL of the script: True or False for an integer reply, None for any other reply,
    an error, or a client without ``eval``."""

async def _renew_lock(client: Any, key: str, token: str, ttl: int) -> bool:
    """Reset the key's expiry when it holds the token (by script, else GET then EXPIRE)."""

async def _release_lock(client: Any, key: str, token: str) -> None:
    """Delete the key when it holds the token (by script, else GET then DEL)."""

class _EvictionLock:
    """The Redis lock of one run: the key holds the run's token for ``ttl`` seconds
    (twice the interval); only that token refreshes or releases it."""

    client: Any
    key: str
    token: str
    ttl: int
    interval: int
    lock_lost_event: Event

    def __init__(self, redis_client: Any, lock_key: str, execution_token: str, check_interval: int) -> None:
        """Nothing is validated or sent."""
    async def acquire_or_refresh(self) -> bool:
        """Take the free key, or refresh it while it holds this token; True without a
        client. A Redis error is logged and raised."""
    def start_heartbeat(self) -> Task[None] | None:
        """A task that refreshes the key every half interval (at least 1 s) and sets
        ``lock_lost_event`` when it finds the key gone; None without a client."""
    async def release(self) -> None:
        """Delete the key when it holds this token; errors are logged."""

def _instantiate_data_store(datastore_config: dict[str, Any]) -> BaseDataStore:
    """The store ``build_data_store`` makes from the record (its credentials may be
    ``{"from_env": NAME}``, read from this process's environment)."""

def _resolve_redis_client(self_task: Any, data_store: Any) -> tuple[Any, bool]:
    """The lock's client: the store's asynchronous client, else a new one on a Redis
    broker, else (None, False)."""

async def _close_client_or_store(instance: Any, name: str) -> None:
    """Close through a declared ``aclose``, else ``close``; errors are logged."""

async def _cleanup_resources(data_store: Any, redis_client: Any, lock: _EvictionLock) -> None:
    """Release the lock, then close the client, then the store."""

async def _evict_pass(strategy: BaseEvictionStrategy, data_store: Any, lock: _EvictionLock) -> None:
    """One eviction under the heartbeat; a lock lost meanwhile fails the pass afterwards."""

def _run_evict_loop(
    self_task: Any,
    datastore_config: dict[str, Any],
    eviction_strategy_config: dict[str, Any],
    check_interval: int,
    max_runs: int | None,
    queue: str,
) -> None:
    """The body of ``evict_loop``: the run on an event loop of its own."""

shared_task: Callable[..., Any]
evict_loop: Any
