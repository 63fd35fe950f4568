"""The store the cache tests run on: the in-memory data store, or, where it is
not built, the dict store of the test suite; and reads of what it holds."""

from dict_store import DictStore
from vorn_datastore.core.filters import filter as F

try:
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
except ImportError:  # pragma: no cover - until the in-memory store exists
    InMemoryDataStore = None


def bare_store():
    """A store with no capability registered."""
    return InMemoryDataStore() if InMemoryDataStore is not None else DictStore()


def new_store(invoker=None):
    """A store with the full-text capability, and the vector one when an invoker is given."""
    store = bare_store()
    store.with_fulltext()
    if invoker is not None:
        store.with_vector(invoker)
    return store


async def records(store):
    return {c.id: c for c in await store.fulltext.retrieve()}


async def ids(store):
    return set(await records(store))


async def entry(store, key):
    [found] = await store.fulltext.retrieve(filters=F.eq("id", f"cache_{key}"))
    return found


def spy(capability, name, before=None):
    """Wraps the capability's own method `name`: records each call's arguments,
    runs `before(call_number, args, kwargs)` first when given."""
    original = getattr(capability, name)
    calls = []

    async def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        if before is not None:
            await before(len(calls), args, kwargs)
        return await original(*args, **kwargs)

    setattr(capability, name, wrapper)
    return calls, original
