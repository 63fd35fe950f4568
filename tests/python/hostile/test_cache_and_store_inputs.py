"""The data-store core, the cache and eviction under hostile callers: cyclic
and very deep values, texts with lone surrogates, objects whose __str__ or
properties raise or change what is being read, and objects made by __new__
without __init__. Each case runs in a child process and must end in an
exception it documents (or succeed), never a signal."""

import textwrap

import pytest

from harness import check_raises_in_child

PRELUDE = textwrap.dedent(
    """
    import asyncio
    from vorn_datastore.cache import Cache
    from vorn_datastore.cache.utils import generate_key_from_func
    from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy, TTLEvictionStrategy
    from vorn_datastore.cache.vector_cache.eviction_strategy import build_eviction_strategy
    from vorn_datastore.data_store import NotSupportedException
    from vorn_datastore.data_store.base import BaseDataStore
    from vorn_datastore.data_store.config import DataStoreConfig
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    run = asyncio.run

    class Raising:
        def __str__(self):
            raise KeyError("from __str__")
    """
)

CASES = {
    "cyclic value stored": (
        "v = []\nv.append(v)\nrun(cache.store('k', v))",
        "ValueError: Circular reference detected",
    ),
    "very deep value stored": (
        "v = []\nfor _ in range(200_000):\n    v = [v]\nrun(cache.store('k', v))",
        "RecursionError:",
    ),
    "lone surrogates in values round-trip": (
        "run(cache.store('k', 'v\\ud800'))\nprint(repr(run(cache.retrieve('k'))))\nraise SystemExit(1)",
        "'v\\ud800'",
    ),
    "lone surrogate in a key the store cannot look up": (
        "run(cache.store('k\\udc80', 1))\nrun(cache.retrieve('k\\udc80'))",
        "ValueError:",
    ),
    "argument whose __str__ raises": (
        "generate_key_from_func('f', Raising())",
        "KeyError: 'from __str__'",
    ),
    "key list changed while it is deleted": (
        "class K(str):\n    def __str__(self):\n        keys.clear()\n        return str.__str__(self)\n"
        "keys = [K('a'), 'b', 'c']\nrun(cache.delete(keys))\nprint('deleted')\nraise SystemExit(1)",
        "deleted",
    ),
    "disk key-value cache key holding NUL": (
        "import tempfile\nfrom vorn_datastore.cache.hybrid_cache import FileSystemHybridCache\n"
        "c = FileSystemHybridCache(tempfile.mkdtemp())\nrun(c.store('victim.json.gz\\x00x', 1))",
        "ValueError: Cache key cannot contain a NUL character.",
    ),
    "disk key-value cache version naming its root's parent": (
        "import tempfile\nfrom vorn_datastore.cache.hybrid_cache import FileSystemHybridCache\n"
        "FileSystemHybridCache(tempfile.mkdtemp(), cache_version='a/../..')",
        "ValueError: Invalid cache version: 'a/../..'",
    ),
    "cache made without __init__": (
        "run(Cache.__new__(Cache).retrieve('k'))",
        "AttributeError:",
    ),
    "store made without __init__": (
        "S = type('S', (InMemoryDataStore,), {})\nS.__new__(S).fulltext",
        "AttributeError:",
    ),
    "lock bound replaced by a text": (
        "cache._max_locks = 'many'\ncache._get_chunk_lock('a')",
        "TypeError",
    ),
    "size error whose text raises": (
        "class E(Exception):\n    def __str__(self):\n        raise KeyError('from __str__')\n"
        "store._handle_get_size_error(E(), 'ctx')",
        "KeyError: 'from __str__'",
    ),
    "store class whose __name__ raises": (
        "class Meta(type):\n    @property\n    def __name__(cls):\n        raise KeyError('no name')\n"
        "NotSupportedException('vector', Meta('X', (), {}))",
        "KeyError: 'no name'",
    ),
    "time to live beyond the calendar": (
        "run(TTLEvictionStrategy(1).prepare_metadata(10**30))\n",
        "ValueError: TTL value is too large",
    ),
    "time to live past the year 9999": (
        "run(TTLEvictionStrategy(1).prepare_metadata(10**12))",
        "OverflowError: date value out of range",
    ),
    "strategy type whose __str__ raises": (
        "build_eviction_strategy(Raising())",
        "KeyError: 'from __str__'",
    ),
    "size that is a float": (
        "class Odd(InMemoryDataStore):\n    async def get_size(self, filters=None):\n        return 5.0\n"
        "run(LRUEvictionStrategy(1).evict(Odd().with_fulltext()))",
        "TypeError:",
    ),
    "size that is no number": (
        "class Odd(InMemoryDataStore):\n    async def get_size(self, filters=None):\n        return 'many'\n"
        "run(LRUEvictionStrategy(1).evict(Odd().with_fulltext()))",
        "TypeError:",
    ),
    "connection key with a lone surrogate": (
        "try:\n    DataStoreConfig(connection={'pass\\udc80word': 1, 'TOKEN': 2})\n"
        "except ValueError as error:\n    print(type(error).__name__, 'token' in str(error))\n    raise SystemExit(1)",
        "ValidationError True",
    ),
    "encryption fields that fail while read": (
        "def fields():\n    yield 'content'\n    raise KeyError('fields')\n"
        "from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor\n"
        "try:\n    store.with_encryption(AESGCMEncryptor(b'k' * 32), fields())\n"
        "finally:\n    assert store._encryptor is None and store._encrypted_fields == set()",
        "KeyError: 'fields'",
    ),
}


@pytest.mark.parametrize("code, expected", CASES.values(), ids=CASES.keys())
def test_core_and_cache_entry_points_raise_and_never_crash(code, expected):
    check_raises_in_child(PRELUDE + code, expected)
