"""Distributed eviction: the Celery manager's task ids and arguments, the Redis
lock (on the plain server), the job's pass and clean-up, and whole runs on the
test worker against a Redis store."""

import asyncio
import hashlib
import json
import logging
import os
import subprocess
import sys
import threading
import time
import types

import pytest

from vorn_datastore.cache import Cache
from vorn_datastore.cache.vector_cache.eviction_manager import CeleryEvictionManager
from vorn_datastore.cache.vector_cache.eviction_manager import tasks
from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy, TTLEvictionStrategy
from vorn_datastore.data_store.redis import RedisDataStore

STORE = {"data_store_id": "redis/docs", "config": {"capabilities": ["fulltext"]}}
LRU = {"type": "LRU", "max_entries": 2}


class NoApp:
    """Stands where a Celery application goes when nothing is sent."""


def manager(**overrides):
    args = dict(vector_store=None, eviction_strategy=None, celery_app=NoApp(), datastore_config=STORE,
                eviction_strategy_config=LRU)
    args.update(overrides)
    return CeleryEvictionManager(**args)


def expected_id(store, strategy, interval=60, queue="cache_eviction"):
    text = (f"{json.dumps(store, sort_keys=True)}:{json.dumps(strategy, sort_keys=True)}:{interval}:{queue}")
    return "vorn_evict_" + hashlib.sha256(text.encode()).hexdigest()[:16]


# --- the manager without a worker ------------------------------------------------------------------

def test_a_derived_task_id_hashes_the_records_interval_and_queue():
    base = manager().task_id
    assert base == expected_id(STORE, LRU) and len(base) == 27
    # key order does not matter, at any depth
    reordered = {"config": {"capabilities": ["fulltext"]}, "data_store_id": "redis/docs"}
    assert manager(datastore_config=reordered, eviction_strategy_config={"max_entries": 2, "type": "LRU"}).task_id == base
    # max_runs and task_name do not enter it; credentials stay off the broker
    assert manager(max_runs=3, task_name="other").task_id == base
    assert manager(datastore_config={**STORE, "credentials": "redis://:secret@h:1/0"}).task_id == base
    changed = [manager(datastore_config={**STORE, "data_store_id": "redis/other"}),
               manager(eviction_strategy_config={"type": "LFU", "max_entries": 2}),
               manager(check_interval=61), manager(queue="other")]
    assert len({m.task_id for m in changed} | {base}) == 5
    # an explicit id is used unchanged, even when the records have no JSON form
    assert manager(task_id="", datastore_config={"x": object()}).task_id == ""
    assert manager(task_id="mine").task_id == "mine"


@pytest.mark.parametrize(("overrides", "message"), [
    ({"check_interval": 0}, "check_interval must be a positive integer"),
    ({"check_interval": 1.5}, "check_interval must be a positive integer"),
    ({"check_interval": -1, "datastore_config": {}}, "check_interval must be a positive integer"),
    ({"max_runs": 0}, "max_runs must be a positive integer or None"),
    ({"datastore_config": {}}, "datastore_config must be a non-empty dictionary"),
    ({"datastore_config": ["x"]}, "datastore_config must be a non-empty dictionary"),
    ({"eviction_strategy_config": {"ttl": 5}},
     "eviction_strategy_config must be a dictionary containing a 'type' or 'strategy_type'"),
])
def test_constructor_messages_in_order(overrides, message):
    with pytest.raises(ValueError) as refused:
        manager(**overrides)
    assert str(refused.value) == message


def test_constructor_accepts_strategy_type_and_no_run_limit():
    made = manager(eviction_strategy_config={"strategy_type": "ttl", "ttl": 5}, max_runs=None)
    assert made.result is None and made.max_runs is None and made.queue == "cache_eviction"


class RecordingApp:
    """An application object whose worker inspection fails or reports `listed`;
    it records what would be sent and revoked (the manager's own decisions,
    without a broker)."""

    backend = None  # the result handle of a taken-over job reads it

    def __init__(self, listed=None, fail=False):
        self.sent, self.revoked = [], []
        app = self

        class Inspector:
            def active(self):
                if fail:
                    raise OSError("broker down")
                return {"w": [{"name": "x"}, *listed.get("active", [])]} if listed else {}

            def reserved(self):
                return {"w": listed.get("reserved", [])} if listed else None

        self.control = types.SimpleNamespace(inspect=lambda: Inspector())

        class Handle:
            def __init__(self, task_id):
                self.id = task_id

            def revoke(self, terminate):
                app.revoked.append((self.id, terminate))

        self.Handle = Handle

    def send_task(self, name, task_id, kwargs, queue):
        self.sent.append((name, task_id, kwargs, queue))
        return self.Handle(task_id)


@pytest.mark.parametrize(("listed", "fail", "sends"), [
    (None, True, True),  # inspection fails: a warning, then the job is sent
    ({"active": [{"id": "OWN"}]}, False, False),
    ({"reserved": [{"id": "OWN-0123456789ab"}]}, False, False),  # a job sent after a revocation
    ({"reserved": [{"id": "OWN-xyz"}, {"id": "OWN0"}]}, False, True),  # other ids
])
def test_start_sends_unless_a_worker_reports_the_job(listed, fail, sends, caplog):
    made = manager(max_runs=5)
    if listed:
        listed = {k: [{"id": r["id"].replace("OWN", made.task_id)} for r in v] for k, v in listed.items()}
    made.celery_app = app = RecordingApp(listed, fail)
    with caplog.at_level(logging.WARNING):
        made.start()
    if fail:
        assert "Could not inspect active/reserved Celery tasks: broker down. Proceeding with start." in caplog.messages
    if sends:
        assert app.sent == [("vorn_datastore.cache.evict_loop", made.task_id,
                             {"datastore_config": STORE, "eviction_strategy_config": LRU, "check_interval": 60,
                              "queue": "cache_eviction", "max_runs": 5}, "cache_eviction")]
        made.stop()
        assert app.revoked == [(made.task_id, True)] and made.result is None
        made.start()  # the revoked id is not sent again
        assert app.sent[-1][1].startswith(made.task_id + "-") and len(app.sent[-1][1]) == 40
    else:
        reported = [r["id"] for records in listed.values() for r in records]
        assert app.sent == [] and made.result.id == reported[0]


# --- token and lock key --------------------------------------------------------------------------------

@pytest.mark.parametrize(("current", "token", "match"), [
    ("t", "t", True), (b"t", "t", True), ("\u00e9".encode(), "\u00e9", True),
    ("t2", "t", False), (b"", "", False), ("", "", False), (None, "t", False), (0, "0", False),
    (1, "1", False), (["t"], "t", False),
])
def test_is_token_match(current, token, match):
    assert tasks._is_token_match(current, token) is match


def test_lock_key_depends_on_the_store_record_and_queue_only():
    key = tasks._derive_lock_key(STORE)
    text = json.dumps(STORE, sort_keys=True) + ":cache_eviction"
    assert key == "vorn_evict_lock:" + hashlib.sha256(text.encode()).hexdigest()[:16]
    assert tasks._derive_lock_key({"config": STORE["config"], "data_store_id": "redis/docs"}) == key
    assert tasks._derive_lock_key({**STORE, "credentials": {"url": "redis://:pw@h/0"}}) == key
    assert tasks._derive_lock_key(STORE, queue="other") != key
    with pytest.raises(TypeError):
        tasks._derive_lock_key({"x": object()})


# --- the lock on the plain server ----------------------------------------------------------------------

class WithoutEval:
    """The real client's commands, less EVAL: the lock takes its GET fallback."""

    def __init__(self, client):
        self.sent = []
        self._client = client

    def __getattr__(self, name):
        if name == "eval":
            raise AttributeError(name)
        self.sent.append(name)
        return getattr(self._client, name)


@pytest.fixture(params=["eval", "get fallback"])
def lock_client(request, redis_client):
    return redis_client if request.param == "eval" else WithoutEval(redis_client)


async def test_the_lock_admits_one_token(redis_client, lock_client):
    key = "vorn_evict_lock:test"
    mine = tasks._EvictionLock(lock_client, key, "mine", 60)
    theirs = tasks._EvictionLock(lock_client, key, "theirs", 60)
    assert (mine.ttl, mine.interval) == (120, 60)
    assert await mine.acquire_or_refresh() is True
    assert await redis_client.get(key) == b"mine" and await redis_client.ttl(key) == 120
    await redis_client.expire(key, 50)
    assert await mine.acquire_or_refresh() is True  # own token: refreshed
    assert await redis_client.ttl(key) == 120
    await redis_client.expire(key, 50)
    assert await theirs.acquire_or_refresh() is False  # foreign token: untouched
    await theirs.release()
    assert await redis_client.get(key) == b"mine" and await redis_client.ttl(key) <= 50
    assert await tasks._renew_lock(lock_client, key, "theirs", 120) is False
    await mine.release()
    assert await redis_client.get(key) is None
    # a lapsed key: refreshing finds nothing, taking it again works
    assert await tasks._renew_lock(lock_client, key, "mine", 120) is False
    assert await theirs.acquire_or_refresh() is True
    await mine.release()
    assert await redis_client.get(key) == b"theirs"
    if isinstance(lock_client, WithoutEval):
        assert "set" in lock_client.sent and "get" in lock_client.sent and "expire" in lock_client.sent


async def test_a_lock_without_a_client_sends_nothing():
    lock = tasks._EvictionLock(None, "k", "t", 3)
    assert (lock.ttl, lock.interval) == (6, 3)
    assert await lock.acquire_or_refresh() is True
    assert lock.start_heartbeat() is None
    assert await lock.release() is None


async def test_eval_answers_only_integer_replies(redis_client):
    assert await tasks._eval_lua_script(redis_client, "return 1", 0) is True
    assert await tasks._eval_lua_script(redis_client, "return 0", 0) is False
    assert await tasks._eval_lua_script(redis_client, "return 'text'", 0) is None
    assert await tasks._eval_lua_script(redis_client, "this is no script", 0) is None
    assert await tasks._eval_lua_script(object(), "return 1", 0) is None


async def test_a_redis_error_taking_the_lock_is_raised_not_read_as_contention(redis_client, caplog):
    class Broken:
        async def set(self, *args, **kwargs):
            raise ConnectionError("connection refused")

    lock = tasks._EvictionLock(Broken(), "k", "t", 1)
    with caplog.at_level(logging.WARNING, logger=tasks.__name__), pytest.raises(ConnectionError):
        await lock.acquire_or_refresh()
    assert "Error managing lock: connection refused. Lock operation failed." in caplog.messages


async def test_the_heartbeat_notices_a_stolen_key_and_the_pass_fails_after_evict(redis_client, caplog):
    key = "vorn_evict_lock:heartbeat"
    lock = tasks._EvictionLock(redis_client, key, "mine", 2)  # heartbeat every second
    assert await lock.acquire_or_refresh()
    finished = []

    class Strategy:
        async def evict(self, vector_store):
            await redis_client.set(key, "theirs")
            await asyncio.sleep(1.5)
            finished.append(vector_store)

    with caplog.at_level(logging.WARNING, logger=tasks.__name__), pytest.raises(RuntimeError) as lost:
        await tasks._evict_pass(Strategy(), "store", lock)
    assert str(lost.value) == "Eviction pass cancelled: lost lock ownership during execution."
    assert finished == ["store"] and lock.lock_lost_event.is_set()
    assert "Lost eviction lock ownership during heartbeat renewal. Stopping heartbeat." in caplog.messages
    assert await redis_client.get(key) == b"theirs"


# --- worker resources ------------------------------------------------------------------------------------

async def test_cleanup_releases_the_lock_then_closes_the_client_then_the_store():
    order = []

    class Lock:
        async def release(self):
            order.append("release")

    class Client:
        async def aclose(self):
            order.append("client")

        def close(self):
            order.append("client close")

    class Store:
        async def close(self):
            order.append("store")

    await tasks._cleanup_resources(Store(), Client(), Lock())
    assert order == ["release", "client", "store"]
    order.clear()
    await tasks._cleanup_resources(Store(), None, Lock())
    assert order == ["release", "store"]


async def test_close_prefers_a_declared_aclose_and_logs_failures(caplog):
    calls = []

    class Failing:
        def aclose(self):
            calls.append("aclose")
            raise OSError("gone")

        def close(self):
            calls.append("close")

    lone = types.SimpleNamespace(aclose=lambda: calls.append("instance aclose"), close=lambda: calls.append("close"))
    with caplog.at_level(logging.WARNING, logger=tasks.__name__):
        await tasks._close_client_or_store(Failing(), "redis client")
        await tasks._close_client_or_store(lone, "datastore")
        await tasks._close_client_or_store(None, "x")
        await tasks._close_client_or_store(object(), "x")
    assert calls == ["aclose", "close"]
    assert caplog.messages == ["Error closing redis client via aclose: gone"]


def test_credentials_resolve_from_the_worker_environment(monkeypatch, redis_stack_index):
    url, name = redis_stack_index
    monkeypatch.setenv("VORN_TEST_EVICTION_REDIS", url)
    store = tasks._instantiate_data_store({"data_store_id": f"redis/{name}",
                                           "credentials": {"from_env": "VORN_TEST_EVICTION_REDIS"}})
    assert isinstance(store, RedisDataStore) and store.index_name == name
    asyncio.run(store.close())
    with pytest.raises(ValueError, match="VORN_TEST_EVICTION_MISSING"):
        tasks._instantiate_data_store({"data_store_id": f"redis/{name}",
                                       "credentials": {"from_env": "VORN_TEST_EVICTION_MISSING"}})
    with pytest.raises(TypeError):
        tasks._instantiate_data_store({"credentials": url})


def test_both_modules_load_without_celery():
    code = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "celery" or name.startswith("celery."):
            raise ImportError("no celery here")
sys.meta_path.insert(0, Block())
from vorn_datastore.cache.vector_cache.eviction_manager import celery_eviction_manager, tasks
assert tasks.evict_loop.__name__ == "evict_loop" and tasks.shared_task.__doc__.startswith("Fallback")
assert tasks.shared_task(name="x", bind=True)(len) is len
for call in (lambda: tasks.evict_loop(None, {}, {}, 1),
             lambda: celery_eviction_manager.CeleryEvictionManager(None, None, None, {"a": 1}, {"type": "lru"})):
    try:
        call()
    except ImportError:
        pass
    else:
        raise AssertionError("no import error")
assert "celery" not in sys.modules
"""
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ),
                   timeout=60 * float(os.environ.get("VORN_TIME_SCALE", "1")))


# --- whole runs on the worker ---------------------------------------------------------------------------

def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def reported_ids(app):
    inspect = app.control.inspect(timeout=1.0)
    ids = []
    for listing in (inspect.active(), inspect.reserved()):
        ids += [task["id"] for tasks_ in (listing or {}).values() for task in tasks_]
    return ids


@pytest.fixture
def redis_store_config(redis_stack_index):
    url, name = redis_stack_index

    def run(coro_fn):
        async def body():
            store = RedisDataStore(name, url=url).with_fulltext()
            try:
                return await coro_fn(store)
            finally:
                await store.close()
        return asyncio.run(body())

    config = {"data_store_id": f"redis/{name}", "credentials": url, "config": {"capabilities": ["fulltext"]}}
    return config, run


def fill(run, n=4, **extra):
    async def body(store):
        cache = Cache(store)
        cache.eviction_strategy = TTLEvictionStrategy(3600) if extra else LRUEvictionStrategy(100)
        for i in range(n):
            await cache.store(f"k{i}", i, **extra)
    run(body)


def size(run):
    async def body(store):
        return await store.get_size()
    return run(body)


def test_start_takes_over_stop_terminates_and_start_after_stop_evicts(celery_app, redis_store_config, caplog):
    config, run = redis_store_config
    fill(run)
    first = CeleryEvictionManager(None, None, celery_app, config, {"type": "LRU", "max_entries": 10},
                                  check_interval=1)
    with caplog.at_level(logging.WARNING):
        first.start()
        assert first.result.id == first.task_id
        assert wait_for(lambda: first.task_id in reported_ids(celery_app))
        second = CeleryEvictionManager(None, None, celery_app, config, {"type": "LRU", "max_entries": 10},
                                       check_interval=1)
        second.start()  # takes the running job over
        assert second.result.id == first.task_id
        assert reported_ids(celery_app).count(first.task_id) == 1
        first.stop()
        assert first.result is None
        assert wait_for(lambda: first.task_id not in reported_ids(celery_app))
        # the worker keeps the revoked id: the next job carries a fresh suffix and runs
        evicting = CeleryEvictionManager(None, None, celery_app, config, LRU, check_interval=1, max_runs=1)
        evicting.stop()  # nothing held: nothing happens
        evicting.start()
        assert evicting.result.id == evicting.task_id
        evicting.stop()
        evicting.start()
        assert evicting.result.id.startswith(evicting.task_id + "-") and len(evicting.result.id) == 40
        assert evicting.result.get(timeout=30) is None
    assert size(run) == 2
    warnings = [r.getMessage() for r in caplog.records if "inline credentials" in r.getMessage()]
    assert len(warnings) == 2  # once per manager that sent a job
    second.stop()


def test_a_worker_that_only_includes_the_tasks_module_runs_the_job(celery_app, include_only_worker,
                                                                   redis_store_config):
    """The job is registered by importing the module, as a worker configured by
    an application imports it: the pass runs and evicts."""
    queue, log = include_only_worker
    config, run = redis_store_config
    fill(run)
    manager = CeleryEvictionManager(None, None, celery_app, config, LRU, check_interval=1, max_runs=1, queue=queue)
    manager.start()
    try:
        assert manager.result.get(timeout=60) is None
    finally:
        manager.stop()
    assert size(run) == 2
    text = log.read_text()
    assert "vorn_datastore.cache.evict_loop" in text and "unregistered task" not in text.lower()


def test_a_first_pass_failure_counts_and_the_second_pass_evicts(redis_store_config, caplog):
    # the job's body in a thread of this process, as the worker runs it: with no
    # index yet the first pass's filter on the expiry is refused; the entries
    # stored meanwhile give the index that field, and the second pass evicts
    config, run = redis_store_config
    request = types.SimpleNamespace(request=types.SimpleNamespace(id="request-1"))
    job = threading.Thread(target=tasks._run_evict_loop,
                           args=(request, config, {"type": "ttl", "ttl": 3600}, 2, 2, "cache_eviction"))
    with caplog.at_level(logging.INFO, logger=tasks.__name__):
        job.start()
        assert wait_for(lambda: index_exists(run))
        fill(run, 2, ttl=0)
        job.join(timeout=30)
    assert not job.is_alive()
    messages = [r.getMessage() for r in caplog.records if r.name == tasks.__name__]
    assert messages.count("Eviction cycle failed") == 1
    assert messages[-1] == "Reached maximum iteration limit (2). Exiting eviction task."
    assert size(run) == 0


def index_exists(run):
    async def body(store):
        try:
            await store.client.ft(store.index_name).info()
            return True
        except Exception:
            return False
    return run(body)


def test_two_managers_on_one_store_and_queue_never_evict_at_once(celery_app, redis_store_config):
    config, run = redis_store_config
    key = tasks._derive_lock_key(config)
    holders = []
    managers = [CeleryEvictionManager(None, None, celery_app, config, {"type": kind, "max_entries": 10},
                                      check_interval=1, max_runs=5) for kind in ("LRU", "LFU")]
    assert managers[0].task_id != managers[1].task_id
    for m in managers:
        m.start()

    async def lock_value(store):
        return await store.client.get(key)

    by_id = {m.task_id: m for m in managers}
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline and not all(m.result.ready() for m in managers):
        value = run(lock_value)
        if value is not None:
            holder = by_id[value.decode().split(":")[0]]
            if not holders or holders[-1][0] is not holder:
                # the key changes hands only once its holder's job has ended
                assert not holders or wait_for(holders[-1][0].result.ready, timeout=2)
                holders.append((holder, value))
        time.sleep(0.2)
    assert all(m.result.ready() and m.result.successful() for m in managers)
    assert 1 <= len(holders) <= 2
    assert run(lock_value) is None  # released at the end


def test_a_redis_error_fails_the_task(celery_app, redis_store_config):
    config, _ = redis_store_config
    wrong = {**config, "credentials": config["credentials"].replace("redis://:", "redis://:wrong")}
    failing = CeleryEvictionManager(None, None, celery_app, wrong, LRU, check_interval=1, max_runs=1)
    failing.start()
    with pytest.raises(Exception) as failed:
        failing.result.get(timeout=30)
    assert "password" in str(failed.value).lower() or "auth" in type(failed.value).__name__.lower()


def test_a_lock_held_elsewhere_is_waited_for_up_to_its_time_to_live(redis_store_config, caplog):
    # a run that was terminated leaves its key for up to two intervals: a fresh
    # run retries once per interval that long, then ends without a pass
    config, run = redis_store_config
    key = tasks._derive_lock_key(config)

    async def hold(store):
        await store.client.set(key, "another-worker", ex=30)

    async def value(store):
        return await store.client.get(key)

    run(hold)
    request = types.SimpleNamespace(request=types.SimpleNamespace(id=None))
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger=tasks.__name__):
        tasks._run_evict_loop(request, config, LRU, 1, None, "cache_eviction")
    assert 2 <= time.monotonic() - started < 10
    messages = [r.getMessage() for r in caplog.records if r.name == tasks.__name__]
    assert messages == ["Eviction lock already held by another worker. Exiting task."]
    assert run(value) == b"another-worker"  # the other worker's key stays


def test_a_lock_freed_while_waiting_is_taken(redis_store_config):
    config, run = redis_store_config
    key = tasks._derive_lock_key(config)

    async def hold(store):
        await store.client.set(key, "terminated-run", ex=1)

    run(hold)
    fill(run)
    request = types.SimpleNamespace(request=types.SimpleNamespace(id="request-2"))
    tasks._run_evict_loop(request, config, LRU, 1, 1, "cache_eviction")
    assert size(run) == 2


def task_on(broker_url):
    return types.SimpleNamespace(app=types.SimpleNamespace(conf=types.SimpleNamespace(broker_url=broker_url)))


@pytest.mark.parametrize(("client", "broker", "found"), [
    ("async", "redis://127.0.0.1:1/0", "store"),  # the store's own client wins
    ("sync", "redis://127.0.0.1:1/0", "broker"),  # a client whose set is not awaited is not used
    (None, "rediss://127.0.0.1:1/0", "broker"),
    (None, "amqp://127.0.0.1//", None),
    (None, "REDIS://127.0.0.1:1/0", None),
    (None, "", None),
    (None, None, None),
])
def test_the_lock_client_is_the_stores_async_client_else_one_on_a_redis_broker(client, broker, found, caplog):
    import redis
    import redis.asyncio

    own = {"async": redis.asyncio.Redis(), "sync": redis.Redis(), None: None}[client]
    store = types.SimpleNamespace(client=own)
    with caplog.at_level(logging.WARNING, logger=tasks.__name__):
        got, supported = tasks._resolve_redis_client(task_on(broker), store)
    assert supported is (found is not None)
    if found == "store":
        assert got is own
    elif found == "broker":
        assert isinstance(got, redis.asyncio.Redis) and got is not own
        asyncio.run(got.aclose())
    else:
        assert got is None
    assert caplog.messages == []
    assert tasks._resolve_redis_client(object(), object()) == (None, False)


def test_the_broker_client_is_the_only_client_made(monkeypatch):
    import redis.asyncio

    made = []
    init = redis.asyncio.Redis.__init__

    def counting(self, *args, **kwargs):
        made.append(self)
        init(self, *args, **kwargs)

    monkeypatch.setattr(redis.asyncio.Redis, "__init__", counting)
    got, supported = tasks._resolve_redis_client(task_on("redis://127.0.0.1:1/0"), object())
    assert supported and made == [got]
    asyncio.run(got.aclose())


def test_an_error_of_the_stores_client_property_reaches_the_caller():
    class Store:
        @property
        def client(self):
            raise RuntimeError("client not ready")

    with pytest.raises(RuntimeError, match="^client not ready$"):
        tasks._resolve_redis_client(task_on("redis://127.0.0.1:1/0"), Store())
    assert tasks._resolve_redis_client(task_on(None), types.SimpleNamespace()) == (None, False)


def test_a_run_ends_before_building_or_with_the_setup_error(redis_store_config, caplog):
    config, run = redis_store_config
    request = types.SimpleNamespace(request=types.SimpleNamespace(id="r"))
    with caplog.at_level(logging.INFO, logger=tasks.__name__):
        assert tasks._run_evict_loop(request, {"no": "store"}, LRU, 1, 0, "cache_eviction") is None
    assert caplog.messages == ["max_runs is non-positive. Exiting eviction task."]
    with pytest.raises(ValueError):  # the factory's error; the store built just before is closed
        tasks._run_evict_loop(request, config, {"type": "no such strategy"}, 1, 1, "cache_eviction")
    with pytest.raises(TypeError):  # a record without "data_store_id" builds nothing
        tasks._run_evict_loop(request, {"credentials": "x"}, LRU, 1, 1, "cache_eviction")
