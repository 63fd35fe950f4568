"""The eviction manager interface and the in-process manager: its state table,
logging, failing passes, and a close that does not wait out the interval."""

import asyncio
import logging
import time

import pytest

from cache_stores import ids, new_store
from vorn_datastore.cache import Cache
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager
from vorn_datastore.cache.vector_cache.eviction_manager import __all__ as manager_exports
from vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager import BaseEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy, TTLEvictionStrategy

LOGGER = "AsyncIOEvictionManager"


class Strategy:
    """Counts passes; a pass can fail or block until cancelled."""

    def __init__(self, fail=False, block=False, error=None):
        self.stores = []
        self.fail = fail
        self.block = block
        self.error = error or RuntimeError("pass failed")

    async def prepare_metadata(self, **kwargs):
        return {}

    async def evict(self, vector_store):
        self.stores.append(vector_store)
        if self.block:
            await asyncio.Event().wait()
        if self.fail:
            raise self.error


def test_interface():
    assert manager_exports == ["AsyncIOEvictionManager", "CeleryEvictionManager"]
    assert BaseEvictionManager.__abstractmethods__ == frozenset({"start", "stop"})
    with pytest.raises(NotImplementedError):
        BaseEvictionManager.start(None)


@pytest.mark.parametrize("interval", [0, -1])
def test_interval_must_be_positive(interval):
    with pytest.raises(ValueError, match=r"^Check interval must be greater than 0\.$"):
        AsyncIOEvictionManager(None, Strategy(), interval)


async def test_state_table(caplog):
    store, strategy = object(), Strategy()
    manager = AsyncIOEvictionManager(store, strategy, check_interval=60)
    assert (manager.task, manager.running, manager.check_interval) == (None, False, 60)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager.stop()
        await manager.close()
        manager.start()
        first = manager.task
        manager.start()
        assert manager.task is first
        await asyncio.sleep(0)
        assert strategy.stores == [store]
        await manager.close()
        assert manager.task is None and first.done()
        manager.start()
        manager.task.cancel()  # ended from outside
        await asyncio.sleep(0)
        manager.start()
        assert manager.task is not None and not manager.task.done()
        manager.stop()
        assert manager.task is None and not manager.running
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:2] == ["Stopping asyncio eviction manager", "Closing asyncio eviction manager"]
    assert messages.count("Starting asyncio eviction manager") == 3
    assert "Waiting for next eviction iteration in 60 seconds" in messages


@pytest.mark.parametrize(("error", "reason"), [
    (RuntimeError("pass failed"), "pass failed"),
    (NotImplementedError(), "NotImplementedError"),  # a refusal without a message names itself
    (ValueError(""), "ValueError"),
])
async def test_failing_passes_are_logged_with_their_reason_and_go_on(caplog, error, reason):
    strategy = Strategy(fail=True, error=error)
    manager = AsyncIOEvictionManager(object(), strategy, check_interval=0.01)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager.start()
        await asyncio.sleep(0.1)
        await manager.close()
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(strategy.stores) >= 2 and len(warnings) >= 2
    assert set(warnings) == {"Error in eviction manager task: " + reason}


async def test_close_during_a_pass_does_not_wait_out_the_interval(caplog):
    manager = AsyncIOEvictionManager(object(), Strategy(block=True), check_interval=30)
    manager.start()
    await asyncio.sleep(0.01)
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        await asyncio.wait_for(manager.close(), 5)
    assert time.monotonic() - started < 1
    assert manager.task is None
    assert not any("Waiting" in r.getMessage() for r in caplog.records)


async def test_close_reports_a_task_that_ended_with_an_error(caplog):
    manager = AsyncIOEvictionManager(object(), Strategy(), check_interval=1)

    async def broken():
        raise OSError("broken loop")

    manager.task = asyncio.ensure_future(broken())
    await asyncio.sleep(0)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        await manager.close()
    assert [r.getMessage() for r in caplog.records] == ["Error during eviction manager close: broken loop"]


def test_start_without_a_running_loop_fails_and_a_later_start_works():
    manager = AsyncIOEvictionManager(object(), Strategy(), check_interval=1)
    with pytest.raises(RuntimeError):
        manager.start()
    assert manager.running and manager.task is None

    async def later():
        manager.start()
        assert manager.task is not None
        await manager.close()

    asyncio.run(later())


async def test_cache_with_an_lru_manager_keeps_the_newest_entries():
    store = new_store()
    manager = AsyncIOEvictionManager(store, LRUEvictionStrategy(3), check_interval=0.01)
    async with Cache(store, manager) as cache:
        for i in range(6):
            await cache.store(f"k{i}", i)
        await cache.retrieve("k0")  # used: now among the newest
        await asyncio.sleep(0.1)
    assert sorted(await ids(store)) == ["cache_k0", "cache_k4", "cache_k5"]
    assert manager.task is None


async def test_ttl_entries_expire_under_a_manager():
    store = new_store()
    manager = AsyncIOEvictionManager(store, TTLEvictionStrategy("1h"), check_interval=0.01)
    async with Cache(store, manager) as cache:
        await cache.store("short", 1, ttl=0)
        await cache.store("long", 2)
        await cache.store("never", 3, ttl=-1)
        await asyncio.sleep(0.1)
    assert await ids(store) == {"cache_long", "cache_never"}
