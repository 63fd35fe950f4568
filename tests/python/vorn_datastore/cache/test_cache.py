"""The cache over data stores: construction and lifecycle, storing, exact, fuzzy
and semantic retrieval with hit bookkeeping, the function-result decorator,
delete and clear; on a data store written in Python over a dict."""

import asyncio
import inspect
import json
import logging
from datetime import datetime, timedelta, timezone

import pytest
from opentelemetry.trace import StatusCode
from pydantic import BaseModel

from cache_stores import bare_store, entry, ids, new_store, records, spy
from dict_store import chunk
from fake_invokers import FakeEMInvoker
from vorn_datastore.cache import Cache, MatchingStrategy
from vorn_datastore.cache.utils import serialize_pydantic
from vorn_datastore.core.filters import filter as F
from vorn_datastore.exceptions import CacheEvictionCloseError, CacheEvictionStartError

EXACT, FUZZY, SEMANTIC = MatchingStrategy.EXACT, MatchingStrategy.FUZZY, MatchingStrategy.SEMANTIC


def fulltext_store():
    return new_store()


def cache_spans(exporter):
    """The cache's own spans (the capabilities it calls open spans of their own)."""
    return tuple(s for s in exporter.get_finished_spans() if s.name.startswith("vorn.datastore.cache."))


def parse(text):
    return datetime.fromisoformat(text)


class StopOnlyManager:
    """Records the lifecycle calls; ``fail`` names the call that raises."""

    def __init__(self, fail=None, asynchronous=False):
        self.eviction_strategy = None
        self.calls = []
        self.fail = fail
        self.asynchronous = asynchronous

    def _call(self, name):
        self.calls.append(name)
        if self.fail == name:
            raise RuntimeError(f"{name} failed")

    def start(self):
        if self.asynchronous:
            async def later():
                self._call("start")
            return later()
        self._call("start")

    def stop(self):
        self._call("stop")


class Manager(StopOnlyManager):
    async def close(self):
        self._call("close")


# --- construction and lifecycle ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("register", "strategy", "message"),
    [
        (["vector"], SEMANTIC, "Datastore must have fulltext capability registered."),
        ([], EXACT, "Datastore must have fulltext capability registered."),
        (["fulltext"], SEMANTIC, "Semantic matching requires vector capability."),
    ],
)
def test_construction_checks_capabilities(register, strategy, message):
    store = bare_store()
    for name in register:
        store.with_fulltext() if name == "fulltext" else store.with_vector(FakeEMInvoker())
    with pytest.raises(ValueError) as caught:
        Cache(store, matching_strategy=strategy)
    assert str(caught.value) == message


@pytest.mark.parametrize("max_locks", [0, -1, True, 1.5])
def test_max_locks_below_one_is_refused(max_locks):
    with pytest.raises(ValueError, match=r"^max_locks must be a positive integer\.$"):
        Cache(fulltext_store(), max_locks=max_locks)


def test_construction_state():
    config = {"ttl": 5}
    manager = Manager()
    manager.eviction_strategy = object()
    cache = Cache(fulltext_store(), manager, FUZZY, config, 3)
    assert cache.eviction_strategy is manager.eviction_strategy and cache.eviction_config is config
    assert (cache.matching_strategy, cache._max_locks, cache._chunk_locks, cache._is_started) == (FUZZY, 3, {}, False)
    bare = Cache(fulltext_store(), eviction_config={})
    assert bare.eviction_strategy is None and bare.eviction_config == {}
    assert manager.calls == []


async def test_start_and_close_state_table():
    manager = Manager(asynchronous=True)
    cache = Cache(fulltext_store(), manager)
    await cache.close()  # never started: manager untouched
    await asyncio.gather(cache.start(), cache.start())
    await cache.start()
    assert manager.calls == ["start"] and cache._is_started
    await asyncio.gather(cache.close(), cache.close())
    assert manager.calls == ["start", "close"] and not cache._is_started
    async with cache as entered:
        assert entered is cache
    assert manager.calls == ["start", "close", "start", "close"]
    no_close = StopOnlyManager()
    cache = Cache(fulltext_store(), no_close)
    async with cache:
        pass
    assert no_close.calls == ["start", "stop"]
    async with Cache(fulltext_store()):  # no manager: nothing to do
        pass


@pytest.mark.parametrize(
    ("fail", "error_class", "message"),
    [
        ("start", CacheEvictionStartError, "Failed to start cache eviction manager"),
        ("close", CacheEvictionCloseError, "Failed to close cache eviction manager"),
    ],
)
async def test_lifecycle_errors_are_wrapped_and_retried(fail, error_class, message):
    manager = Manager(fail=fail)
    cache = Cache(fulltext_store(), manager)
    if fail == "close":
        await cache.start()
    with pytest.raises(error_class) as caught:
        await (cache.start() if fail == "start" else cache.close())
    error = caught.value
    assert error.message == message and isinstance(error.__cause__, RuntimeError)
    assert error.debug_info == {
        "class_name": error_class.__name__,
        "error_type": "RuntimeError",
        "original_message": f"{fail} failed",
    }
    assert cache._is_started is (fail == "close")
    manager.fail = None
    await (cache.start() if fail == "start" else cache.close())
    assert manager.calls.count(fail) == 2
    assert not cache._lifecycle_lock.locked()


async def test_aexit_raises_a_close_failure_only_when_the_block_ended_normally(caplog):
    cache = Cache(fulltext_store(), Manager(fail="close"))
    with pytest.raises(CacheEvictionCloseError):
        async with cache:
            pass
    cache = Cache(fulltext_store(), Manager(fail="close"))
    with caplog.at_level(logging.WARNING, logger="vorn_datastore.cache.cache"), pytest.raises(KeyError):
        async with cache:
            raise KeyError("block")
    assert [r.getMessage() for r in caplog.records] == ["Error during cache close while handling another exception"]


# --- storing ----------------------------------------------------------------------------------------


class Level(int):
    pass


class Ratio(float):
    pass


class Tagged(BaseModel):
    name: str


def deep(levels):
    value = [1]
    for _ in range(levels):
        value = [value, {"d": value}]
    return value


def nested(levels):
    value = "leaf"
    for _ in range(levels):
        value = [value]
    return value


# Values written by the cache's own JSON writer (plain dicts, lists, tuples,
# texts, numbers) and values it leaves to the encoder (subclasses, records,
# keys that are no text, nesting past its depth), side by side.
STORED_VALUES = [
    {"user": 7, "roles": ["admin", "dev"], "name": "Ada"},
    "é \u2028 \x00 \x1f \x7f \"q\" \\ \b\f\n\r\t \U0001f600 \ud800",
    [1.5, -0.0, 0.1, 1e16, 1e-05, 123456789.123, float("nan"), float("inf"), -float("inf")],
    [0, -1, 2**63 - 1, -(2**63), 2**63, -(2**64), 10**30],
    (1, [2, (3, ())], {}),
    {"": None, "t": True, "f": False, "n": [None]},
    nested(31),
    nested(33),
    deep(5),
    {3: "int key", None: 1, 2.5: "float key", True: "bool key"},
    [Level(3), Ratio(2.5), True],
    {"record": Tagged(name="x"), "plain": 1},
]


@pytest.mark.parametrize("value", STORED_VALUES)
async def test_a_stored_value_is_written_as_the_json_encoder_writes_it(value):
    store = fulltext_store()
    await Cache(store).store("k", value)
    text = (await entry(store, "k")).metadata["cache_value"]
    assert type(text) is str and text == json.dumps(value, default=serialize_pydantic)


async def test_store_writes_one_entry_through_the_fulltext_capability(span_exporter):
    store = fulltext_store()
    metadata = {"tag": "t"}
    before = datetime.now(timezone.utc)
    await Cache(store).store("k", "v", metadata)
    stored = await entry(store, "k")
    assert (stored.id, stored.content) == ("cache_k", "k")
    assert list(stored.metadata) == ["original_key", "cache_value", "cache_created", "access_count", "last_used_at", "tag"]
    assert stored.metadata["cache_value"] == '"v"' and stored.metadata["access_count"] == 0
    created, used = parse(stored.metadata["cache_created"]), parse(stored.metadata["last_used_at"])
    assert created.utcoffset() == timedelta(0) and before <= created <= used
    assert metadata == {"tag": "t"}
    [span] = cache_spans(span_exporter)
    assert span.name == "vorn.datastore.cache.store"
    assert span.attributes["vorn.datastore.cache_matching_strategy"] == "exact"
    assert span.status.status_code == StatusCode.OK


async def test_store_goes_through_the_vector_capability_when_registered():
    store = new_store(FakeEMInvoker())
    vector_calls, _ = spy(store.vector, "create")
    fulltext_calls, _ = spy(store.fulltext, "create")
    await Cache(store).store("k", 1)
    assert len(vector_calls) == 1 and fulltext_calls == []
    assert await ids(store) == {"cache_k"}


async def test_caller_metadata_overrides_own_keys():
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", 1, {"access_count": 7, "original_key": "other"})
    assert (await entry(store, "k")).metadata["access_count"] == 7
    assert await cache.retrieve("k") is None and await cache.retrieve("other") == 1


async def test_plain_text_strategy_fails_before_the_span(span_exporter):
    store = fulltext_store()
    cache = Cache(store, matching_strategy="exact")
    with pytest.raises(AttributeError):
        await cache.store("k", 1)
    assert await ids(store) == set() and cache_spans(span_exporter) == ()


# --- retrieval ---------------------------------------------------------------------------------------


class Record(BaseModel):
    name: str


@pytest.mark.parametrize(
    "value",
    ["42", "null", "", "plain", 0, 0.5, None, False, [], [1, "a"], {"a": {"b": None}}, {}],
    ids=repr,
)
async def test_every_value_round_trips_and_a_falsy_value_is_a_hit(value, span_exporter):
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", value)
    span_exporter.clear()
    assert await cache.retrieve("k") == value
    assert type(await cache.retrieve("k")) is type(value)
    assert cache_spans(span_exporter)[0].attributes["vorn.datastore.cache_hit"] is True
    assert (await entry(store, "k")).metadata["access_count"] == 2


async def test_miss_records_no_hit_and_counts_nothing(span_exporter):
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", 1)
    span_exporter.clear()
    assert await cache.retrieve("missing") is None
    [span] = cache_spans(span_exporter)
    assert span.name == "vorn.datastore.cache.retrieve" and span.attributes["vorn.datastore.cache_hit"] is False
    assert span.status.status_code == StatusCode.OK
    assert (await entry(store, "k")).metadata["access_count"] == 0


async def test_entries_written_by_others_decode_when_they_can():
    store = fulltext_store()
    for key, stored in [("json", "42"), ("word", "plain")]:
        await store.fulltext.create([chunk(f"cache_{key}", key, original_key=key, cache_value=stored)])
    cache = Cache(store)
    assert await cache.retrieve("json") == 42 and await cache.retrieve("word") == "plain"


async def test_a_stored_value_that_is_no_text_fails_on_the_span(span_exporter):
    store = fulltext_store()
    await store.fulltext.create([chunk("cache_k", "k", original_key="k", cache_value=5)])
    span_exporter.clear()
    with pytest.raises(TypeError):
        await Cache(store).retrieve("k")
    [span] = cache_spans(span_exporter)
    assert span.status.status_code == StatusCode.ERROR
    assert span.attributes["vorn.datastore.cache_hit"] is True


async def test_exact_lookup_with_caller_filters():
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", 1, {"category": "ML"})
    assert await cache.retrieve("k", filters=F.eq("metadata.category", "ML")) == 1
    assert await cache.retrieve("k", filters=F.eq("metadata.category", "DB")) is None


async def test_fuzzy_lookup_takes_the_closest_entry_within_the_distance():
    store = fulltext_store()
    cache = Cache(store, matching_strategy=FUZZY)
    await cache.store("hello world", "A")
    await cache.store("help world", "B")
    assert await cache.retrieve("hello wrld") == "A"
    assert await cache.retrieve("hxllo wxrld", max_distance=1) is None
    assert await cache.retrieve("hello wrld", EXACT) is None
    assert (await entry(store, "hello world")).metadata["access_count"] == 1


async def test_semantic_lookup_thresholds():
    invoker = FakeEMInvoker(vectors={"near": [1.0, 0.0], "query": [0.8, 0.6], "far": [0.0, 1.0]}, dimension=2)
    store = new_store(invoker)
    cache = Cache(store, matching_strategy=SEMANTIC)
    await cache.store("near", "N")
    assert await cache.retrieve("query", min_similarity=0.8) == "N"  # score 0.8: equal is a hit
    assert await cache.retrieve("query", min_similarity=0.81) is None
    assert await cache.retrieve("far") is None  # score 0
    assert (await entry(store, "near")).metadata["access_count"] == 1


@pytest.mark.parametrize(
    "strategy, options, message",
    [
        (FUZZY, {"max_distance": 2**70},
         "max_distance is out of range: 1180591620717411303424 does not fit in a 64-bit integer."),
        (FUZZY, {"max_distance": -(2**63) - 1},
         "max_distance is out of range: -9223372036854775809 does not fit in a 64-bit integer."),
        (SEMANTIC, {"min_similarity": float("nan")}, "min_similarity must be a number, got nan."),
    ],
)
async def test_lookup_bounds_no_store_can_take_are_refused(strategy, options, message):
    invoker = FakeEMInvoker(vectors={"k": [1.0, 0.0]}, dimension=2)
    cache = Cache(new_store(invoker))
    await cache.store("k", "V")
    with pytest.raises(ValueError) as caught:
        await cache.retrieve("k", strategy, **options)
    assert str(caught.value) == message
    # the other strategy does not read the option
    other = SEMANTIC if strategy is FUZZY else FUZZY
    assert await cache.retrieve("k", other, **options) == "V"


async def test_semantic_without_vector_fails_on_the_span(span_exporter):
    cache = Cache(fulltext_store())
    with pytest.raises(ValueError, match=r"^Semantic matching requires vector capability$"):
        await cache.retrieve("k", SEMANTIC)
    [span] = cache_spans(span_exporter)
    assert span.status.status_code == StatusCode.ERROR and span.events[0].name == "vorn.datastore.error"


async def test_concurrent_hits_each_count_once():
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", "v")
    results = await asyncio.gather(*[cache.retrieve("k") for _ in range(20)])
    assert results == ["v"] * 20
    assert (await entry(store, "k")).metadata["access_count"] == 20


async def test_bookkeeping_writes_only_the_counters():
    """A value stored while a hit is being counted stays: the hit writes back
    access_count and last_used_at only."""
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", "old")
    other = Cache(store)

    async def store_meanwhile(call, args, kwargs):
        assert set(args[0]["metadata"]) == {"access_count", "last_used_at"}
        await original({"metadata": {"cache_value": json.dumps("new")}}, F.eq("id", "cache_k"))

    calls, original = spy(store.fulltext, "_update", store_meanwhile)
    assert await cache.retrieve("k") == "old"
    assert (await entry(store, "k")).metadata["cache_value"] == '"new"'
    assert (await entry(store, "k")).metadata["access_count"] == 1
    assert await other.retrieve("k") == "new"


async def test_entry_deleted_before_bookkeeping_still_returns_the_value():
    store = fulltext_store()
    cache = Cache(store)
    await cache.store("k", "v")

    async def vanish(call, args, kwargs):
        if call == 2:  # the re-read of the bookkeeping
            await store.fulltext._delete(F.eq("id", "cache_k"))

    updates, _ = spy(store.fulltext, "_update")
    spy(store.fulltext, "_retrieve", vanish)
    assert await cache.retrieve("k") == "v"
    assert await ids(store) == set() and updates == []


async def test_expired_entries_are_misses_without_a_manager():
    store = fulltext_store()
    cache = Cache(store)
    past = (datetime.now(timezone.utc) - timedelta(seconds=1)).isoformat()
    future = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
    local_past = (datetime.now() - timedelta(seconds=1)).isoformat()  # no zone: local time
    await cache.store("gone", 1, {"expire_at": past})
    await cache.store("kept", 2, {"expire_at": future})
    await cache.store("local", 3, {"expire_at": local_past})
    await cache.store("odd", 4, {"expire_at": "not a time"})
    assert [await cache.retrieve(k) for k in ("gone", "kept", "local", "odd")] == [None, 2, None, 4]
    assert (await entry(store, "gone")).metadata["access_count"] == 0


async def test_lock_table_is_bounded_and_never_drops_a_held_lock():
    cache = Cache(fulltext_store(), max_locks=2)
    a = cache._get_chunk_lock("a")
    cache._get_chunk_lock("b")
    assert cache._get_chunk_lock("a") is a
    cache._get_chunk_lock("c")
    assert list(cache._chunk_locks) == ["a", "c"]

    held = Cache(fulltext_store(), max_locks=1)
    lock = held._get_chunk_lock("x")
    held._chunk_lock_users["x"] = 1  # a bookkeeping run holds it
    held._get_chunk_lock("y")
    assert held._chunk_locks["x"] is lock and list(held._chunk_locks) == ["x", "y"]


async def test_max_locks_one_serves_concurrent_hits_on_many_entries():
    store = fulltext_store()
    cache = Cache(store, max_locks=1)
    for key in "abc":
        await cache.store(key, key)
    await asyncio.gather(*[cache.retrieve(key) for key in "abcabc"])
    assert [(await entry(store, k)).metadata["access_count"] for k in "abc"] == [2, 2, 2]
    assert cache._chunk_lock_users == {}


# --- the decorator -------------------------------------------------------------------------------------


async def test_decorator_caches_async_functions_and_keeps_them_coroutine_functions():
    cache = Cache(fulltext_store())
    calls = []

    @cache.cache(name="lookup")
    async def lookup(x, *, y=0):
        """Doc."""
        calls.append((x, y))
        return [x, y]

    assert inspect.iscoroutinefunction(lookup) and asyncio.iscoroutinefunction(lookup)
    assert (lookup.__name__, lookup.__doc__, lookup.__wrapped__.__name__) == ("lookup", "Doc.", "lookup")
    assert await lookup(1, y=2) == [1, 2] and await lookup(1, y=2) == [1, 2]
    assert await lookup("1", y=2) == ["1", 2]
    assert calls == [(1, 2), ("1", 2)]


@pytest.mark.parametrize(
    "result",
    ["42", "text", 7, 2.5, None, 0, "", [], [1, [2]], {"a": 1}, Record(name="r")],
    ids=repr,
)
async def test_decorator_round_trips_results_and_serves_falsy_ones(result):
    cache = Cache(fulltext_store())
    calls = []

    @cache.cache(name="f")
    async def f():
        calls.append(1)
        return result

    first, second = await f(), await f()
    expected = result.model_dump() if isinstance(result, BaseModel) else result
    assert first is result
    assert second == expected and type(second) is type(expected)
    assert calls == [1]


def test_decorator_caches_sync_functions():
    cache = Cache(fulltext_store())
    calls = []

    @cache.cache(key_func=lambda user_id: f"user:{user_id}")
    def load(user_id):
        calls.append(user_id)
        return {"id": user_id}

    assert not inspect.iscoroutinefunction(load)
    assert load(1) == {"id": 1} and load(1) == {"id": 1}
    assert calls == [1]
    assert asyncio.run(ids(cache.data_store)) == {"cache_user:1"}


async def test_decorator_options():
    store = fulltext_store()
    cache = Cache(store, eviction_config={"metadata": {"origin": "cache-level"}})

    @cache.cache(name="shared")
    async def one(x):
        return "one"

    @cache.cache(name="shared", eviction_config={})
    async def two(x):
        return "two"

    assert await one(1) == "one" and await two(1) == "one"  # same name and arguments: same entry
    [stored] = (await records(store)).values()
    assert stored.metadata["origin"] == "cache-level"
    assert stored.content == "shared_int:1:1_"
    nameless = cache._resolve_key_function(None, "", object())
    assert nameless("a").startswith("unknown_")


async def module_level_lookup(x):
    return x + 1


async def test_module_level_functions_are_keyed_by_their_own_name():
    store = fulltext_store()
    cached = Cache(store).cache()(module_level_lookup)
    assert await cached(3) == 4 and await cached(3) == 4
    assert await ids(store) == {"cache_module_level_lookup_int:1:3_"}


def make_local():
    async def local(x):
        return x + 1

    return local


@pytest.mark.parametrize("func", [lambda x: x + 1, make_local()], ids=["lambda", "inner function"])
def test_nameless_lambdas_and_inner_functions_are_refused(func):
    """Each lambda is "<lambda>" and each call of the outer function makes a new
    function of one name: without ``name`` two of them would share entries."""
    cache = Cache(fulltext_store())
    with pytest.raises(ValueError, match=r"needs name= \(or key_func=\)") as caught:
        cache.cache()(func)
    assert str(caught.value).startswith(f"Cannot cache {func!r} under its own name: a lambda or a function")
    assert cache.cache(name="plus_one")(func).__wrapped__ is func
    assert cache.cache(key_func=str)(func).__wrapped__ is func


def test_lambdas_given_names_keep_apart():
    cache = Cache(fulltext_store())
    f1 = cache.cache(name="f1")(lambda x: x + 1)
    f2 = cache.cache(name="f2")(lambda x: x * 10)
    assert (f1(3), f2(3), f1(3), f2(3)) == (4, 30, 4, 30)


def print_alike_pairs():
    import numpy as np

    middle = np.arange(2000.0)
    changed = middle.copy()
    changed[1000] = -1.0
    pairs = {
        "long arrays differing in the middle": (middle, changed),
        "short arrays differing past the shown digits": (np.array([0.1]), np.array([0.1 + 1e-12])),
        "lists of long arrays": ([middle], [changed]),
        "dicts of long arrays": ({"v": middle}, {"v": changed}),
    }
    try:
        import pandas as pd
    except ImportError:
        return pairs
    pairs["frames differing in the middle"] = (pd.DataFrame({"v": middle}), pd.DataFrame({"v": changed}))
    pairs["frames differing past the shown digits"] = (pd.DataFrame({"v": [0.1234567]}), pd.DataFrame({"v": [0.1234568]}))
    pairs["series differing in the middle"] = (pd.Series(middle), pd.Series(changed))
    return pairs


PRINT_ALIKE = print_alike_pairs()


@pytest.mark.parametrize("pair", PRINT_ALIKE.values(), ids=PRINT_ALIKE.keys())
async def test_arguments_that_print_alike_get_entries_of_their_own(pair):
    first, second = pair
    assert str(first) == str(second)
    cache = Cache(fulltext_store())
    calls = []

    @cache.cache(name="total")
    async def total(value):
        calls.append(value)
        return len(calls)

    assert [await total(first), await total(second), await total(first), await total(second)] == [1, 2, 1, 2]
    assert len(await ids(cache.data_store)) == 2


def test_keys_of_values_printed_in_full_keep_their_form():
    from vorn_datastore.cache.utils import generate_key_from_func

    assert generate_key_from_func("f", 1, "a...b", [1, 2], x=2.5) == "f_int:1:1_str:5:a...b_list:6:[1, 2]_1:x=float:3:2.5"
    key = generate_key_from_func("f", ["..."])
    assert key.startswith("f_list:7:['...']#") and len(key) == len("f_list:7:['...']#") + 64 + 1
    assert generate_key_from_func("f", [lambda: 0, "..."]).endswith("...']_")  # no pickle: its text alone


async def test_decorated_function_errors_store_nothing():
    store = fulltext_store()
    cache = Cache(store)

    @cache.cache(name="broken")
    async def broken():
        raise LookupError("no")

    @cache.cache(name="unencodable")
    async def unencodable():
        return object()

    with pytest.raises(LookupError):
        await broken()
    with pytest.raises(TypeError, match="is not JSON serializable"):
        await unencodable()
    assert await ids(store) == set()


# --- delete and clear -----------------------------------------------------------------------------------


async def test_delete_by_key_list_and_filters(span_exporter):
    store = fulltext_store()
    cache = Cache(store, matching_strategy=FUZZY)
    for key in ("a", "b", "c"):
        await cache.store(key, key, {"category": "ML" if key != "c" else "DB"})
    await cache.retrieve("a")
    assert "cache_a" in cache._chunk_locks
    span_exporter.clear()
    await cache.delete(["a", "a", "b"])
    assert await ids(store) == {"cache_c"} and "cache_a" not in cache._chunk_locks
    [span] = cache_spans(span_exporter)
    assert span.name == "vorn.datastore.cache.delete"
    assert span.attributes["vorn.datastore.input_count"] == 3
    assert span.attributes["vorn.datastore.filter_present"] is False
    await cache.delete("c", filters=F.eq("metadata.category", "ML"))
    assert await ids(store) == {"cache_c"}
    await cache.delete("c", filters=F.or_(F.eq("metadata.category", "DB"), F.eq("metadata.category", "x")))
    assert await ids(store) == set()
    await cache.delete([])


async def test_clear_removes_cache_entries_only(span_exporter):
    store = fulltext_store()
    await store.fulltext.create([chunk("doc-1", "a document", source="wiki"), chunk("doc-2", "another")])
    cache = Cache(store)
    await cache.store("k", 1)
    await cache.retrieve("k")
    span_exporter.clear()
    await cache.clear()
    assert await ids(store) == {"doc-1", "doc-2"} and cache._chunk_locks == {}
    [span] = cache_spans(span_exporter)
    assert span.name == "vorn.datastore.cache.clear"
    assert "vorn.datastore.input_count" not in span.attributes


async def test_failing_delete_stops_at_the_failing_key(span_exporter):
    store = fulltext_store()
    cache = Cache(store)
    for key in "abc":
        await cache.store(key, key)
        await cache.retrieve(key)
    async def failing(call, args, kwargs):
        if call == 2:
            raise ConnectionError("down")

    spy(store.fulltext, "_delete", failing)
    span_exporter.clear()
    with pytest.raises(ConnectionError):
        await cache.delete(["a", "b", "c"])
    assert await ids(store) == {"cache_b", "cache_c"}
    assert list(cache._chunk_locks) == ["cache_b", "cache_c"]
    [span] = cache_spans(span_exporter)
    assert span.status.status_code == StatusCode.ERROR


def test_without_a_tracer_provider_no_span_is_made_and_errors_stay_the_same():
    import subprocess
    import sys

    code = """
import asyncio
from vorn_datastore.cache import Cache
from vorn_datastore.data_store.in_memory import InMemoryDataStore

async def main():
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    await cache.store("k", [1])
    assert await cache.retrieve("k") == [1] and await cache.retrieve("x") is None
    await cache.delete("k")
    await cache.clear()
    try:
        await Cache(store, matching_strategy="exact").store("k", 1)
    except AttributeError:
        print("ok")

asyncio.run(main())
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "ok"
