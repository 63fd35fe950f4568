"""The in-memory back end under hostile callers: cyclic and very deep
metadata, vector lists changed by an element's __float__ while they are read,
keys and chunks whose methods change the store, and objects made by __new__
without __init__. Each case runs in a child process and must end in an
exception it documents (or succeed), never a signal."""

import os
import textwrap

import pytest

from harness import check_raises_in_child, memory_capped, run_script

PRELUDE = textwrap.dedent(
    """
    import asyncio
    from vorn_core.schema import Chunk
    from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryFulltextCapability
    from vorn_datastore.data_store.in_memory import query
    from vorn_datastore.data_store.in_memory.index import InMemoryIndex
    from vorn_datastore.core.filters.schema import FilterClause, FilterOperator
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.k", "k"]).with_fulltext()
    run = asyncio.run
    EQ = FilterClause(key="metadata.k", value=1, operator=FilterOperator.EQ)
    """
)

CASES = {
    "cyclic metadata": (
        "m = {}\nm['self'] = [m]\nrun(store.fulltext.create([Chunk(id='a', content='x', metadata={'k': m})]))",
        "RecursionError:",
    ),
    "very deep metadata": (
        "m = cur = {}\nfor _ in range(200_000):\n    cur['k'] = {}\n    cur = cur['k']\n"
        "run(store.fulltext.create([Chunk(id='a', content='x', metadata=m)]))",
        "RecursionError:",
    ),
    "cyclic metadata put into the dict directly": (
        "m = {}\nm['k'] = m\nstore.store['a'] = Chunk(id='a', content='x', metadata={})\n"
        "store.store['a'].metadata['k'] = m\nstore.store['b'] = Chunk(id='b', content='x')\n"
        "run(store.get_size(EQ))",
        "RuntimeError: Failed to get size: maximum recursion depth exceeded",
    ),
    "vector list cleared by __float__": (
        "class F:\n    def __float__(self):\n        v.clear()\n        return 1.0\n"
        "v = [1.0, F(), 2.0, 3.0]\nstore.store['a'] = Chunk(id='a', content='x', metadata={'vector': v})\n"
        "query.similarity_search([1.0, 0.0, 0.0, 0.0], store.store, None)",
        "ValueError: the vectors changed while they were being read",
    ),
    "vector list grown by __float__": (
        "class F:\n    def __float__(self):\n        v.extend([1.0] * 10_000)\n        return 1.0\n"
        "v = [1.0, F()]\nstore.store['a'] = Chunk(id='a', content='x', metadata={'vector': v})\n"
        "query.similarity_search([1.0, 0.0], store.store, None)",
        "ValueError: the vectors changed while they were being read",
    ),
    "query vector changed by __float__": (
        "class F:\n    def __float__(self):\n        q.clear()\n        return 1.0\n"
        "q = [F(), 1.0, 2.0]\nstore.store['a'] = Chunk(id='a', content='x', metadata={'vector': [1.0, 0.0, 0.0]})\n"
        "query.similarity_search(q, store.store, None)",
        "ValueError: the vectors changed while they were being read",
    ),
    "metadata key whose __eq__ empties the store": (
        "class K(str):\n    def __eq__(self, other):\n        store.store.clear()\n        return str.__eq__(self, other)\n"
        "    __hash__ = str.__hash__\n"
        "run(store.fulltext.create([Chunk(id='a', content='x', metadata={K('k'): 1})]))\n"
        "print(run(store.fulltext.retrieve(filters=EQ)))\nraise SystemExit(1)",
        "[Chunk(id='a'",
    ),
    "chunk whose metadata property deletes from the store": (
        "class C(Chunk):\n    @property\n    def metadata(self):\n        store.store.pop('b', None)\n        return {'k': 1}\n"
        "    @metadata.setter\n    def metadata(self, value):\n        pass\n"
        "run(store.fulltext.create([Chunk(id='b', content='x', metadata={'k': 1})]))\n"
        "store.store['a'] = C.model_construct(id='a', content='x')\n"
        "print(sorted(c.id for c in query.get_chunks_from_store(store.store, EQ.to_query_filter())))\nraise SystemExit(1)",
        "['",
    ),
    "index made without __init__": (
        "InMemoryIndex.__new__(InMemoryIndex).index_chunk(Chunk(id='a', content='x'))",
        "TypeError: index must be an InMemoryIndex",
    ),
    "capability made without __init__": (
        "run(InMemoryFulltextCapability.__new__(InMemoryFulltextCapability)._retrieve())",
        "AttributeError:",
    ),
    "store replaced by something else": (
        "f = store.fulltext\nf.store = [1, 2]\nrun(f._retrieve())",
        "TypeError: The chunk store must be a dict, got list.",
    ),
}


@pytest.mark.parametrize("code, expected", CASES.values(), ids=CASES.keys())
def test_in_memory_entry_points_raise_and_never_crash(code, expected):
    check_raises_in_child(PRELUDE + code, expected)


# Memory: a long metadata "vector" list costs about its own size, a write
# that fails for memory writes nothing, and clear() empties any store.
MEMORY = {
    "long vector lists, on the full-text path": (
        "v = [0.5] * 1_000_000\n"
        + memory_capped(
            "run(store.fulltext.create([Chunk(id='a', content='x', metadata={'vector': v})]))\n"
            "run(store.fulltext.create([Chunk(id='b', content='y', metadata={'vector': list(v)})]))\n"
            "size = run(store.get_size())\nrun(store.fulltext.clear())\n"
            "print(size, run(store.get_size()))\nraise SystemExit(1)",
            512,
        ),
        "2 0",
    ),
    "clear with a chunk in the dict that cannot be read": (
        "m = {}\nm['self'] = m\nrun(store.fulltext.create([Chunk(id='a', content='x', metadata={'k': 1})]))\n"
        "store.store['b'] = Chunk(id='b', content='x', metadata={'k': m})\n"
        "try:\n    run(store.get_size())\nexcept RuntimeError:\n    pass\n"
        "run(store.fulltext.clear())\nrun(store.fulltext.create([Chunk(id='c', content='x', metadata={'k': 1})]))\n"
        "print(list(store.store), run(store.get_size(EQ)), store.index._metadata_eq_index)\nraise SystemExit(1)",
        "['c'] 1 {'metadata.k': {1: {'c'}}, 'k': {1: {'c'}}}",
    ),
}


@pytest.mark.parametrize("code, expected", MEMORY.values(), ids=MEMORY.keys())
def test_in_memory_memory_is_bounded_and_clear_recovers(code, expected):
    check_raises_in_child(PRELUDE + code, expected)


@pytest.mark.skipif(bool(os.environ.get("VORN_SANITIZED")), reason="needs a memory cap, which the sanitizer's shadow memory rules out")
def test_in_memory_create_failing_for_memory_writes_nothing():
    code = (
        "run(store.fulltext.create([Chunk(id='a', content='x', metadata={'k': 1})]))\n"
        "batch = [Chunk(id='b', content='x', metadata={'k': 1}), Chunk(id='c', content='x', metadata={'vector': [0.5] * 30_000_000})]\n"
        + memory_capped(
            "try:\n    run(store.fulltext.create(batch))\nexcept Exception as e:\n    error = type(e).__name__\n"
            "after = list(store.store), run(store.get_size(EQ))\nrun(store.fulltext.clear())\n"
            "print(error, *after, list(store.store), run(store.get_size()))\nraise SystemExit(1)",
            64,
        )
    )
    check_raises_in_child(PRELUDE + code, "MemoryError ['a'] 1 [] 0")


# A dropped store of many rows is freed on a thread of its own: the
# interpreter may end, or fork, while that free is under way.
DROPPED = textwrap.dedent(
    """
    import asyncio, gc, os, sys
    from vorn_core.schema import Chunk
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    def make(prefix, n=20_000):
        store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.k"]).with_fulltext()
        chunks = [Chunk(id=f"{prefix}{i}", content="x", metadata={"k": i % 7, "vector": [0.5] * 64}) for i in range(n)]
        asyncio.run(store.fulltext.create(chunks))
        return store
    """
)

EXIT_AND_FORK = {
    "dropped just before the end": "store = make('a')\ndel store\nprint('ended')\n",
    "dropped by the interpreter's own end": "store = make('a')\nkeep = [store, make('b')]\nprint('ended')\n",
    "dropped, then the process forks": (
        "store = make('a')\ndel store\npid = os.fork()\n"
        "if pid == 0:\n    import signal\n    signal.alarm(30)  # a child that hangs ends\n    other = make('c')\n    del other\n    again = make('d')\n"
        "    size = asyncio.run(again.get_size())\n    del again\n    os._exit(0 if size == 20_000 else 1)\n"
        "_, status = os.waitpid(pid, 0)\nprint('ended' if status == 0 else f'child status {status}')\n"
    ),
    # An update of many rows has their rows checked on a thread the process keeps.
    "updated just before the end": (
        "from vorn_datastore.core.filters.filter import eq\n"
        "store = make('a')\nasyncio.run(store.fulltext.update({'metadata': {'f': 1}}, filters=eq('metadata.k', 1)))\n"
        "print('ended')\n"
    ),
    "updated, then the process forks": (
        "from vorn_datastore.core.filters.filter import eq\n"
        "store = make('a')\nasyncio.run(store.fulltext.update({'metadata': {'f': 1}}, filters=eq('metadata.k', 1)))\n"
        "pid = os.fork()\n"
        "if pid == 0:\n    import signal\n    signal.alarm(30)  # a child that hangs ends\n"
        "    asyncio.run(store.fulltext.update({'metadata': {'f': 2}}, filters=eq('metadata.k', 1)))\n"
        "    found = asyncio.run(store.fulltext.retrieve(filters=eq('metadata.f', 2)))\n"
        "    os._exit(0 if len(found) == len([i for i in range(20_000) if i % 7 == 1]) else 1)\n"
        "_, status = os.waitpid(pid, 0)\nprint('ended' if status == 0 else f'child status {status}')\n"
    ),
}


@pytest.mark.parametrize("code", EXIT_AND_FORK.values(), ids=EXIT_AND_FORK.keys())
def test_in_memory_large_store_dropped_near_exit_or_fork(code):
    result = run_script(DROPPED + code, timeout=60)
    assert result.signal is None, f"the interpreter died by signal {result.signal}\n{result.output[-2000:]}"
    assert result.returncode == 0, result.output[-2000:]
    assert result.output.strip().splitlines()[-1] == "ended", result.output[-2000:]
