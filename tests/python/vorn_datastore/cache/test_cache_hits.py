"""Hit bookkeeping under concurrency, and the decorator's sync path: every
hit counts once and stamps its time, whichever way the hits interleave (tasks
on one loop, two caches over one store, sync callers on several threads,
callers inside a running loop)."""

import asyncio
import threading
from datetime import datetime, timezone

import pytest

from cache_stores import InMemoryDataStore, entry, new_store
from vorn_datastore.cache import Cache
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import QueryOptions
from repeated_calls import REPEATED_CALLS


def now():
    return datetime.now(timezone.utc)


async def hits_from_tasks(caches, keys):
    return await asyncio.gather(*[caches[i % len(caches)].retrieve(k) for i, k in enumerate(keys)])


async def hits_from_threads(caches, keys):
    """Each hit through a sync cached function, called on threads of its own."""
    calls = []
    functions = []
    for cache in caches:

        @cache.cache(key_func=lambda key: key)
        def load(key):
            calls.append(key)  # a miss: never expected here
            return None

        functions.append(load)
    results = [None] * len(keys)

    def run(i, key):
        results[i] = functions[i % len(functions)](key)

    threads = [threading.Thread(target=run, args=(i, k)) for i, k in enumerate(keys)]
    await asyncio.to_thread(lambda: ([t.start() for t in threads], [t.join() for t in threads]))
    assert calls == []
    return results


async def hits_from_tasks_and_threads(caches, keys):
    """Half the hits from tasks of this loop, half from sync callers on threads, at once."""
    from_threads, from_tasks = await asyncio.gather(
        hits_from_threads(caches, keys[::2]), hits_from_tasks(caches, keys[1::2])
    )
    results = [None] * len(keys)
    results[::2], results[1::2] = from_threads, from_tasks
    return results


@pytest.mark.parametrize(
    "caches, keys, how",
    [
        (1, ["k"] * 20, hits_from_tasks),  # many tasks on one entry
        (1, ["a", "b", "a", "c", "b", "a"] * 3, hits_from_tasks),  # several entries interleaved
        (2, ["k"] * 12, hits_from_tasks),  # two caches (two lock tables) over one store
        (1, ["k", "a"] * 6, hits_from_threads),  # sync callers on several threads
        (2, ["k"] * 8, hits_from_threads),
        (1, ["k", "a"] * 8, hits_from_tasks_and_threads),  # the loop's and other threads' hits mixed
    ],
    ids=["one-entry", "interleaved-entries", "two-caches", "threads", "threads-two-caches", "tasks-and-threads"],
)
async def test_concurrent_hits_count_once_each_and_stamp_their_time(caches, keys, how):
    store = new_store()
    cached = [Cache(store) for _ in range(caches)]
    for key in set(keys):
        await cached[0].store(key, f"value of {key}")
    before = now()
    assert await how(cached, keys) == [f"value of {k}" for k in keys]
    after = now()
    for key in set(keys):
        metadata = (await entry(store, key)).metadata
        assert metadata["access_count"] == keys.count(key)
        assert before <= datetime.fromisoformat(metadata["last_used_at"]) <= after
        # the store's filters read the counted values too
        found = await store.fulltext.retrieve(filters=F.eq("metadata.access_count", keys.count(key)))
        assert f"cache_{key}" in [c.id for c in found]


async def test_a_sync_cached_function_works_inside_a_running_loop():
    cache = Cache(new_store())
    calls = []

    @cache.cache(key_func=lambda x: f"square:{x}")
    def square(x):
        calls.append(threading.get_ident())
        return x * x

    # Called from a coroutine, the loop running in this thread: it is served
    # (the loop waits meanwhile), the function itself runs in this thread.
    assert [square(3), square(3), square(4)] == [9, 9, 16]
    assert calls == [threading.get_ident()] * 2
    assert (await entry(cache.data_store, "square:3")).metadata["access_count"] == 1
    # and a coroutine of the loop sees what the sync calls wrote
    assert await cache.retrieve("square:4") == 16


def test_a_sync_cached_function_outside_any_loop_keeps_one_loop_thread():
    cache = Cache(new_store())

    @cache.cache(name="double")
    def double(x):
        return 2 * x

    threads_before = threading.active_count()
    assert [double(i % 3) for i in range(30)] == [2 * (i % 3) for i in range(30)]
    assert threading.active_count() <= threads_before + 1  # the cache's loop thread, once
    with pytest.raises(TypeError):
        double()  # the caller's own error, raised in the caller


# --- the exact hit served on the caller's thread ------------------------------------------------

from datetime import timedelta

from vorn_core.schema import Chunk


class Layered(Cache):
    """A subclass: every lookup takes the general path (the cache's own steps)."""


def record(id, key, value, **metadata):
    return Chunk(id=id, content=key, metadata={"original_key": key, "cache_value": value, "access_count": 0,
                                                "last_used_at": "2000-01-01T00:00:00+00:00", **metadata})


PAST = (datetime.now(timezone.utc) - timedelta(hours=1)).isoformat()


@pytest.mark.parametrize(
    "records, key",
    [
        ([record("cache_k", "k", '"v"')], "k"),
        ([record("written-by-another", "k", '"theirs"')], "k"),  # the key in the metadata answers, not the id
        ([record("first", "k", '"1"'), record("cache_k", "k", '"2"')], "k"),  # the first stored answers
        ([record("cache_k", "k", '"v"', expire_at=PAST)], "k"),  # expired: a miss, not counted
        ([record("cache_k", "k", "not json")], "k"),  # text written by others comes back as it is
        ([record("cache_k", "k", '"v"')], "K"),  # another key: a miss
        ([record("cache_é", "é\u0301", '"v"')], "é\u0301"),
    ],
    ids=["own-entry", "other-writer", "first-of-two", "expired", "not-json", "miss", "non-ascii"],
)
async def test_an_exact_lookup_served_at_once_answers_as_the_general_path(records, key):
    outcomes = []
    for cls in (Cache, Layered):
        store = new_store()
        await store.fulltext.create([r.model_copy(deep=True) for r in records])
        found = await cls(store).retrieve(key)
        counters = {c.id: c.metadata["access_count"] for c in store.store.values()}
        outcomes.append((found, counters))
    assert outcomes[0] == outcomes[1]


async def test_a_hit_on_an_entry_whose_lock_is_held_waits_for_it():
    store = new_store()
    cache = Cache(store)
    await cache.store("k", "v")
    lock = cache._get_chunk_lock("cache_k")
    await lock.acquire()
    waiting = asyncio.ensure_future(cache.retrieve("k"))
    for _ in range(5):
        await asyncio.sleep(0)
    assert not waiting.done()
    assert (await entry(store, "k")).metadata["access_count"] == 0
    lock.release()
    assert await waiting == "v"
    assert (await entry(store, "k")).metadata["access_count"] == 1


async def test_a_sync_hit_needs_no_loop_thread_and_a_traced_one_is_on_its_span(span_exporter):
    store = new_store()
    cache = Cache(store)
    await cache.store("square:3", 9)

    @cache.cache(key_func=lambda x: f"square:{x}")
    def square(x):
        raise AssertionError("a hit never runs the function")

    span_exporter.clear()
    assert square(3) == 9 and square(3) == 9
    [span, _] = [s for s in span_exporter.get_finished_spans() if s.name == "vorn.datastore.cache.retrieve"]
    assert span.attributes["vorn.datastore.cache_hit"] is True
    assert (await entry(store, "square:3")).metadata["access_count"] == 2
    assert cache._sync_runner._loop is None  # never started: the hits were served in this thread


def test_hits_served_untraced_are_traced_once_a_provider_is_set():
    # In a process of its own: the global provider can be set once. The
    # hits before it (async and sync) open no span; every hit after it does.
    import subprocess
    import sys

    code = """
import asyncio
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from vorn_datastore.cache import Cache
from vorn_datastore.data_store.in_memory import InMemoryDataStore

cache = Cache(InMemoryDataStore().with_fulltext())
asyncio.run(cache.store("k", 1))
load = cache.cache(key_func=lambda: "k")(lambda: 0)
before = [load(), load(), asyncio.run(cache.retrieve("k"))]
exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
trace.set_tracer_provider(provider)
after = [load(), asyncio.run(cache.retrieve("k"))]
names = [s.name for s in exporter.get_finished_spans()]
print(before, after, names.count("vorn.datastore.cache.retrieve"))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[1, 1, 1] [1, 1] 2"


# --- values, counters and what serves the lookup ---------------------------------------------------


@pytest.mark.parametrize(
    "value",
    [
        {"user": 7, "roles": ["admin", {"scope": ["a", "b"]}], "profile": {"name": "Ada"}},
        [{"n": 1}, [2, [3]], "x"],
        "text",
        42,
    ],
    ids=["nested-dict", "nested-list", "text", "number"],
)
async def test_every_hit_returns_a_value_of_its_own(value):
    cache = Cache(new_store())
    await cache.store("k", value)

    @cache.cache(key_func=lambda: "k")
    def load():
        raise AssertionError("a hit never runs the function")

    for hit in (lambda: cache.retrieve("k"), lambda: asyncio.to_thread(load)):
        first = await hit()
        assert first == value
        if isinstance(first, dict):  # what a caller does to its value is its own business
            first["roles"][1]["scope"].append("mine")
            first["profile"].clear()
        elif isinstance(first, list):
            first[1][1].append("mine")
            first.pop()
        assert await hit() == value
    await cache.store("k", {"replaced": True})
    assert await cache.retrieve("k") == {"replaced": True} == await asyncio.to_thread(load)


def counted_store(kind):
    if kind == "indexed":
        return InMemoryDataStore(indexed=True, indexed_fields=["metadata.access_count", "metadata.last_used_at"])
    return InMemoryDataStore()



@pytest.mark.parametrize(
    "kind, read_before, counters",
    [
        ("plain", False, True),
        ("plain", True, True),  # the store's reads of the two fields made before the hits
        ("indexed", False, True),
        ("indexed", True, True),
        ("plain", True, False),  # an entry written without the two fields gets them on its first hit
        ("indexed", True, False),
    ],
    ids=["plain", "read-before", "indexed", "indexed-read-before", "no-counters", "indexed-no-counters"],
)
async def test_counted_hits_are_what_the_store_reads_and_filters(kind, read_before, counters):
    if InMemoryDataStore is None:
        pytest.skip("the in-memory store is not built")
    store = counted_store(kind).with_fulltext()
    cache = Cache(store)
    fields = {"access_count": 0, "last_used_at": "2000-01-01T00:00:00+00:00"} if counters else {}
    await store.fulltext.create([
        Chunk(id="cache_k", content="k", metadata={"original_key": "k", "cache_value": '"v"', **fields}),
        Chunk(id="other", content="o", metadata={"original_key": "o", "cache_value": '"w"', "access_count": 1}),
    ])

    async def ids_where(clause):
        return [c.id for c in await store.fulltext.retrieve(filters=clause)]

    if read_before:
        assert await ids_where(F.eq("metadata.access_count", 3)) == []
        assert await ids_where(F.gt("metadata.last_used_at", "2001")) == []
    before = now().isoformat()
    assert [await cache.retrieve("k") for _ in range(3)] == ["v"] * 3
    assert await ids_where(F.eq("metadata.access_count", 3)) == ["cache_k"]
    assert await ids_where(F.eq("metadata.access_count", 2)) == []
    assert await ids_where(F.gt("metadata.last_used_at", before)) == ["cache_k"]
    assert await ids_where(F.and_(F.eq("metadata.access_count", 3), F.eq("metadata.original_key", "k"))) == ["cache_k"]
    ordered = await store.fulltext.retrieve(options=QueryOptions(order_by="metadata.access_count", order_desc=True))
    assert [c.id for c in ordered] == ["cache_k", "other"]



def add_another_chunk(chunks):
    chunks["added"] = Chunk(id="added", content="a", metadata={"original_key": "a", "cache_value": '"x"'})
    return True


def drop_the_entry(chunks):
    del chunks["cache_k"]
    return False


@pytest.mark.parametrize(
    "change", [add_another_chunk, drop_the_entry], ids=["another-chunk-added", "entry-dropped"],
)
async def test_a_count_whose_addition_changes_the_chunks_lands_on_the_row_stored_then(change):
    # The stored count is an int whose addition (run between the lookup of
    # the entry and the count) changes the chunk dict: the count goes into
    # the entry's row where it is still stored, and into no row otherwise.
    store = new_store()
    chunks = store.fulltext.store
    changed = []

    class Counter(int):
        def __add__(self, other):
            changed.append(change(chunks))
            return int(self) + other

    await store.fulltext.create([
        Chunk(id="cache_k", content="k", metadata={"original_key": "k", "cache_value": '"v"', "access_count": Counter(4)}),
    ])
    cache = Cache(store)
    assert await cache.retrieve("k") == "v"
    assert len(changed) == 1
    counted = [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.access_count", 5))]
    assert counted == (["cache_k"] if changed[0] else [])
    if changed[0]:
        assert await cache.retrieve("k") == "v"
        assert [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.access_count", 6))] == ["cache_k"]


async def swap_store(cache, store):
    other = new_store()
    await Cache(other).store("k", "from the other store")
    cache.data_store = other
    return "from the other store"


async def register_again(cache, store):
    store.with_fulltext()  # a new capability over the same chunks
    return "v"


async def patch_retrieve(cache, store):
    capability = store.fulltext
    general = capability.retrieve
    calls = []

    async def retrieve(*args, **kwargs):
        calls.append(kwargs)
        return await general(*args, **kwargs)

    capability.retrieve = retrieve
    return "v", calls


async def replace_chunks(cache, store):
    await store.fulltext.delete(filters=F.eq("id", "cache_k"))
    await Cache(store).store("k", "stored again")
    return "stored again"


async def swap_chunks(cache, store):
    other = new_store()
    await Cache(other).store("k", "from other chunks")
    store.fulltext.store = other.fulltext.store
    return "from other chunks"


async def swap_handlers(cache, store):
    other = new_store()
    await Cache(other).store("k", "from another table")
    store._capability_handlers = dict(other._capability_handlers)
    return "from another table"


@pytest.mark.parametrize(
    "change",
    [swap_store, register_again, patch_retrieve, replace_chunks, swap_chunks, swap_handlers],
    ids=["data-store-swapped", "capability-registered-again", "retrieve-replaced", "entry-stored-again",
         "chunks-swapped", "capability-table-swapped"],
)
async def test_a_hit_after_what_serves_the_lookup_changed_reads_the_new_state(change):
    store = new_store()
    cache = Cache(store)
    await cache.store("k", "v")

    @cache.cache(key_func=lambda: "k")
    def load():
        raise AssertionError("a hit never runs the function")

    assert await cache.retrieve("k") == "v" == await asyncio.to_thread(load)  # the served path, warm
    outcome = await change(cache, store)
    expected, calls = outcome if isinstance(outcome, tuple) else (outcome, None)
    assert await cache.retrieve("k") == expected
    assert await asyncio.to_thread(load) == expected
    if calls is not None:  # a replaced retrieve is the one that answers
        assert len(calls) >= 2


# --- a store the in-memory store takes on the caller's thread ----------------------------------------


def replace_create(store):
    capability = store.fulltext
    general = capability.create
    calls = []

    async def create(*args, **kwargs):
        calls.append(args)
        return await general(*args, **kwargs)

    capability.create = create
    return lambda: len(calls) == 1


def register_vector(store):
    from fake_invokers import FakeEMInvoker

    store.with_vector(FakeEMInvoker())

    async def check():  # written by the vector capability's create: found by a search
        return [c.id for c in await store.vector.retrieve("k", options=QueryOptions(limit=5))] == ["cache_k"]

    return check


@pytest.mark.parametrize("change", [replace_create, register_vector], ids=["create-replaced", "vector-registered"])
async def test_a_store_after_what_takes_it_changed_goes_the_general_way(change):
    store = new_store()
    cache = Cache(store)
    await cache.store("warm", 1)
    assert await cache.retrieve("warm") == 1  # stored and served at once
    check = change(store)
    await cache.store("k", {"v": 2})
    went = check()
    assert (await went) if asyncio.iscoroutine(went) else went
    assert (await entry(store, "k")).metadata["cache_value"] == '{"v": 2}'


async def test_a_traced_store_keeps_the_span_of_the_capability_create(span_exporter):
    cache = Cache(new_store())
    span_exporter.clear()
    await cache.store("k", 1)
    names = [s.name for s in span_exporter.get_finished_spans()]
    assert names == ["vorn.datastore.fulltext.create", "vorn.datastore.cache.store"]
    assert await cache.retrieve("k") == 1


def test_without_a_tracer_a_store_writes_what_the_general_path_writes_and_a_sync_miss_needs_no_loop_thread():
    """Run without a tracer provider (none is set in a process of its own), where
    a store on the plain in-memory store is written on the caller's thread."""
    import subprocess
    import sys

    code = """
import asyncio
from datetime import datetime, timezone
from vorn_datastore.cache import Cache
from vorn_datastore.data_store.in_memory import InMemoryDataStore

class Layered(Cache):
    pass

from pydantic import BaseModel

class Profile(BaseModel):
    name: str
    tags: list[str]

CASES = [
    ({"user": 7, "roles": ["admin", {"scope": "é"}]}, None),
    ("text", {"tenant": "a"}),
    (None, {"access_count": 5, "original_key": "theirs"}),  # the caller's metadata over the entry's own
    (0, {}),
    ([1.5, float("nan"), float("inf"), -0.0, 10**30, True, "\\u2028 \\x00 \\"q\\""], None),
    ({"p": Profile(name="Ada", tags=["x"]), 3: "int key", None: 1}, {"nested": {"a": [1]}}),
]
cyclic = []
cyclic.append(cyclic)
FAILING = [cyclic, {"a": {1, 2}}, {"k": object()}]

def stored(store):
    [chunk] = store.store.values()
    return chunk

async def main():
    for value, metadata in CASES:
        ours, general = [], []
        for cls, into in ((Cache, ours), (Layered, general)):
            store = InMemoryDataStore().with_fulltext()
            await cls(store).store("k", value, metadata=metadata)
            into.append(stored(store))
        a, b = ours[0], general[0]
        assert type(a) is type(b) and (a.id, a.content, a.score) == (b.id, b.content, b.score), (a, b)
        assert list(a.__dict__) == list(b.__dict__) and a.model_fields_set == b.model_fields_set
        assert (a.__pydantic_extra__, a.__pydantic_private__) == (b.__pydantic_extra__, b.__pydantic_private__)
        assert type(a.metadata) is dict and list(a.metadata) == list(b.metadata)
        assert a.metadata["cache_value"] == b.metadata["cache_value"]
        times = ("cache_created", "last_used_at")
        assert {k: v for k, v in a.metadata.items() if k not in times} == {
            k: v for k, v in b.metadata.items() if k not in times}
        for t in times:
            age = datetime.now(timezone.utc) - datetime.fromisoformat(a.metadata[t])
            assert 0 <= age.total_seconds() < 60
        assert await Cache(InMemoryDataStore().with_fulltext()).retrieve("k") is None

    # a value JSON cannot write fails alike on both paths, and stores nothing
    for value in FAILING:
        failures = []
        for cls in (Cache, Layered):
            store = InMemoryDataStore().with_fulltext()
            try:
                await cls(store).store("k", value)
            except (TypeError, ValueError) as error:
                failures.append((type(error), str(error)))
            assert store.store == {}
        assert len(failures) == 2 and failures[0] == failures[1], failures
    cache = Cache(InMemoryDataStore().with_fulltext())  # and the next store after a failure is whole
    for value in FAILING:
        try:
            await cache.store("bad", value)
        except (TypeError, ValueError):
            pass
        await cache.store("good", [[1], {"a": [2]}])
        assert await cache.retrieve("good") == [[1], {"a": [2]}]

    # a create replaced on the capability is what stores the entry
    store = InMemoryDataStore().with_fulltext()
    made = []
    own_create = store.fulltext.create
    async def create(chunks, **kwargs):
        made.append(chunks)
        return await own_create(chunks, **kwargs)
    store.fulltext.create = create
    cache = Cache(store)
    await cache.store("k", 1)
    assert len(made) == 1 and await cache.retrieve("k") == 1

asyncio.run(main())

cache = Cache(InMemoryDataStore().with_fulltext())
calls = []

@cache.cache(name="double")
def double(x):
    calls.append(x)
    return 2 * x

assert [double(3), double(3), double(4)] == [6, 6, 8] and calls == [3, 4]
assert cache._sync_runner._loop is None  # stored in the caller's thread, as the hit is served
[entry] = [c for c in cache.data_store.store.values() if c.metadata["cache_value"] == "6"]
assert entry.metadata["access_count"] == 1
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_repeated_sync_calls_use_the_default_key_of_their_own_arguments():
    from vorn_datastore.cache.utils import generate_key_from_func

    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    runs = []

    @cache.cache(name="f")
    def f(*args, **kwargs):
        runs.append((args, kwargs))
        return generate_key_from_func("f", *args, **kwargs)

    keys = [generate_key_from_func("f", *args, **kwargs) for args, kwargs in REPEATED_CALLS]
    for _ in range(3):
        for (args, kwargs), key in zip(REPEATED_CALLS, keys):
            assert f(*args, **kwargs) == key  # the value is the key it was stored under
    assert len(runs) == len(set(keys))
    assert {c.metadata["original_key"] for c in store.store.values()} == set(keys)
    # more distinct calls than the function keeps keys for: older ones still key right
    for i in range(1500):
        f(i, "many")
    for i in (0, 1, 750, 1499):
        assert f(i, "many") == generate_key_from_func("f", i, "many")
    assert len(runs) == len(set(keys)) + 1500


# --- the wrapper of a sync function, where callers look at it ---------------------------------------


class Account:
    def __init__(self, owner):
        self.owner, self.calls = owner, []

    def __repr__(self):
        return f"Account({self.owner!r})"


def cached_shapes(cache):
    """name -> (the decorated callable, a call of it, its expected value)."""

    @cache.cache(name="total")
    def total(a, b=0, *rest, scale=1, **more):
        """Adds."""
        return {"sum": (a + b + sum(rest)) * scale, "more": sorted(more)}

    class Ledger:
        @cache.cache(name="balance")
        def balance(self, account, *, currency="EUR"):
            account.calls.append(currency)
            return [account.owner, currency]

        @staticmethod
        @cache.cache(name="rate")
        def rate(currency):
            return {"EUR": 1.0, "USD": 1.1}[currency]

        @classmethod
        @cache.cache(name="kind")
        def kind(cls, suffix):
            return cls.__name__ + suffix

    ledger, ada = Ledger(), Account("ada")
    return {
        "positional": (total, lambda: total(1, 2), {"sum": 3, "more": []}),
        "keywords": (total, lambda: total(1, b=2, scale=3), {"sum": 9, "more": []}),
        "star-args-and-kwargs": (total, lambda: total(1, 2, 3, 4, x=1, y=2), {"sum": 10, "more": ["x", "y"]}),
        "method": (Ledger.balance, lambda: ledger.balance(ada, currency="USD"), ["ada", "USD"]),
        "staticmethod": (Ledger.rate, lambda: Ledger.rate("USD"), 1.1),
        "classmethod": (Ledger.__dict__["kind"].__func__, lambda: Ledger.kind("!"), "Ledger!"),
    }


@pytest.mark.parametrize("shape", ["positional", "keywords", "star-args-and-kwargs", "method", "staticmethod",
                                   "classmethod"])
def test_a_cached_sync_function_is_called_as_the_function_it_wraps(shape):
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    _, call, expected = cached_shapes(cache)[shape]
    first = call()
    assert first == expected  # the miss runs the function
    second = call()
    assert second == expected
    if isinstance(first, (dict, list)):
        assert second is not first  # a value of its own
    assert call() == expected
    [stored] = store.store.values()
    assert stored.metadata["access_count"] == 2  # two hits, each counted in the stored entry


def test_a_cached_sync_function_looks_like_the_function_it_wraps():
    import inspect
    import pickle
    import weakref

    cache = Cache(InMemoryDataStore().with_fulltext())
    total = cached_shapes(cache)["positional"][0]
    assert (total.__name__, total.__doc__, total.__module__) == ("total", "Adds.", __name__)
    assert total.__qualname__.endswith("cached_shapes.<locals>.total")
    assert list(inspect.signature(total).parameters) == ["a", "b", "rest", "scale", "more"]
    assert "total" in repr(total)
    total.note = "kept"  # attributes of its own, as a function has
    assert total.__dict__["note"] == "kept"
    assert weakref.ref(total)() is total
    assert not inspect.iscoroutinefunction(total)
    with pytest.raises(TypeError):
        type(total)()  # made only by the decorator
    with pytest.raises((TypeError, pickle.PicklingError, AttributeError)):
        pickle.dumps(total)  # a function defined in a function pickles neither


def test_errors_of_a_cached_sync_function_reach_the_caller_and_store_nothing():
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)

    @cache.cache(name="fails")
    def fails(x):
        raise LookupError(f"no {x}")

    @cache.cache(key_func=lambda x: 1 / x)
    def keyed(x):
        return x

    with pytest.raises(LookupError, match="no 3"):
        fails(3)
    with pytest.raises(TypeError):
        fails()  # the arguments are the function's: refused by it, not by the wrapper
    with pytest.raises(ZeroDivisionError):
        keyed(0)  # the key function's own error
    assert store.store == {}
