"""The contract of the eviction managers: one class that the in-process
manager and the Celery manager (on a real worker whose app only includes the
package's tasks module) both run, over a Redis store with the search module.
A started manager's passes bring the store down to its capacity; after `stop`
no pass runs; `stop` before `start` does nothing."""

import asyncio
import time

import pytest

from vorn_datastore.cache import Cache
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager, CeleryEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy
from vorn_datastore.data_store.redis import RedisDataStore

pytestmark = pytest.mark.engine("redis-stack")

CAPACITY = 2


class InProcess:
    def __init__(self, request, store, config):
        self.store = store

    def make(self):
        return AsyncIOEvictionManager(self.store, LRUEvictionStrategy(CAPACITY), check_interval=1)

    async def start(self, manager):
        manager.start()

    async def stop(self, manager):
        await manager.close()


class OnCelery:
    def __init__(self, request, store, config):
        self.app = request.getfixturevalue("celery_app")
        self.queue, _ = request.getfixturevalue("include_only_worker")
        self.config = config

    def make(self):
        return CeleryEvictionManager(None, None, self.app, self.config, {"type": "LRU", "max_entries": CAPACITY},
                                     check_interval=1, queue=self.queue)

    async def start(self, manager):
        await asyncio.to_thread(manager.start)

    async def stop(self, manager):
        await asyncio.to_thread(manager.stop)


@pytest.fixture
async def redis_store(redis_stack_index):
    url, name = redis_stack_index
    store = RedisDataStore(name, url=url).with_fulltext()
    config = {"data_store_id": f"redis/{name}", "credentials": url, "config": {"capabilities": ["fulltext"]}}
    yield store, config
    await store.close()


@pytest.fixture(params=[pytest.param(InProcess, id="asyncio"),
                        pytest.param(OnCelery, id="celery", marks=pytest.mark.engine("celery"))])
def manager_adapter(request, redis_store):
    store, config = redis_store
    return request.param(request, store, config)


async def fill(store, keys):
    cache = Cache(store)
    cache.eviction_strategy = LRUEvictionStrategy(100)  # stamps the fields LRU ranks by
    for key in keys:
        await cache.store(key, key)


async def size_becomes(store, wanted, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if await store.get_size() == wanted:
            return True
        await asyncio.sleep(0.2)
    return False


class TestEvictionManagerContract:
    async def test_passes_evict_down_to_capacity_and_none_run_after_stop(self, manager_adapter, redis_store):
        store, _ = redis_store
        await fill(store, ["k0", "k1", "k2", "k3"])
        manager = manager_adapter.make()
        await manager_adapter.start(manager)
        try:
            assert await size_becomes(store, CAPACITY)
        finally:
            await manager_adapter.stop(manager)
        await asyncio.sleep(1.5)  # a pass already under way ends
        await fill(store, ["k4", "k5"])
        await asyncio.sleep(3)  # three intervals
        assert await store.get_size() == CAPACITY + 2

    async def test_stop_before_start_evicts_nothing(self, manager_adapter, redis_store):
        store, _ = redis_store
        await fill(store, ["k0", "k1", "k2"])
        await manager_adapter.stop(manager_adapter.make())
        await asyncio.sleep(1.5)
        assert await store.get_size() == 3
