"""Every back end reads filters alike: the conformance table run through each
back end's adapter by retrieve, size and delete. A back end runs every case
whose operators it declares; a result may differ from the table only where
the case names that back end."""

import pytest

from conformance.adapters import (
    ChromaStoreAdapter,
    ElasticsearchStoreAdapter,
    MemoryAdapter,
    MilvusAdapter,
    MilvusHybridAdapter,
    MilvusVectorAdapter,
    OpenSearchStoreAdapter,
    PostgreSQLVectorAdapter,
    RedisQueryAdapter,
    RedisStoreAdapter,
    RedisVectorAdapter,
    SQLAdapter,
    SearchCapabilityAdapter,
)
from conformance.cases import ALL_IDS, CASES, FIXTURE, ORDER_CASES, Refused

# the SQL store on each database; "postgresql" is the PostgreSQL store and
# "postgresql_vector" its vector capability
SQL_ENGINES = ["sqlite", "postgres", "mariadb", "postgresql", "postgresql_vector"]
ENGINES = ["memory", "elasticsearch", "opensearch", "milvus", "milvus_vector", "milvus_hybrid", "redis", "chroma-fulltext",
           "chroma-vector"] + SQL_ENGINES
# the Redis data store's full-text capability ("redis" is the query layer on its own)
ENGINES += ["redis-fulltext", "redis-vector"]
# Similarity searches with filters: "<engine>-<capability>".
SEARCHES = ["elasticsearch-vector", "elasticsearch-hybrid", "opensearch-vector", "opensearch-hybrid"]
# the client fixture of an engine, where it is not "<engine>_client"
CLIENTS = {"redis": "redis_stack_own", "sqlite": "sqlite_engine", "postgres": "postgres_engine",
           "mariadb": "mariadb_engine", "postgresql": "postgres_engine", "postgresql_vector": "postgres_engine"}


def _postgresql_adapter(engine, client):
    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    return SQLAdapter(engine, client, PostgreSQLDataStore)


ADAPTERS = {"redis": RedisQueryAdapter, "redis-fulltext": RedisStoreAdapter,
            "redis-vector": RedisVectorAdapter, "sqlite": SQLAdapter, "postgres": SQLAdapter, "mariadb": SQLAdapter,
            "postgresql": _postgresql_adapter, "postgresql_vector": PostgreSQLVectorAdapter}


def _engine_of(name: str) -> str | None:
    """The engine (as its fixtures module names it) that a back end of this
    table runs on; None for those in process."""
    base = name.split("-")[0]
    if base == "memory" or base == "chroma":
        return None
    if base.startswith("milvus"):
        return "milvus"
    return {"postgresql": "postgres", "postgresql_vector": "postgres"}.get(base, base)


def _params(names):
    """The back ends as parameters marked with their engine: their clients are
    fixtures looked up by name, which the automatic marking cannot see."""
    return [pytest.param(n, id=n, marks=[pytest.mark.engine(e)] if (e := _engine_of(n)) else []) for n in names]


@pytest.fixture(params=_params(ENGINES + SEARCHES))
def engine_client(request):
    """The engine's name and its client fixture (None for the in-process store)."""
    if request.param == "memory" or request.param.startswith("chroma"):
        return request.param, None
    if request.param in ("milvus", "milvus_vector", "milvus_hybrid"):
        return request.param, request.getfixturevalue("milvus_info")
    engine = request.param.split("-")[0]
    return request.param, request.getfixturevalue(CLIENTS.get(engine, f"{engine}_client"))


@pytest.fixture
async def adapter(engine_client):
    async for backend in _loaded(*engine_client):
        yield backend


# the full-text stores whose retrieval is ordered by the ordering rows
ORDERING_ENGINES = ["memory", "sqlite", "postgres", "mariadb", "postgresql"]


@pytest.fixture(params=_params(ORDERING_ENGINES))
def ordering_engine_client(request):
    engine = request.param
    return engine, None if engine == "memory" else request.getfixturevalue(CLIENTS.get(engine, f"{engine}_client"))


@pytest.fixture
async def ordering_adapter(ordering_engine_client):
    async for backend in _loaded(*ordering_engine_client):
        yield backend


async def _loaded(engine, client):
    """The engine's adapter with the fixture loaded, closed afterwards."""
    if engine.startswith("chroma"):
        backend = ChromaStoreAdapter(engine.split("-")[1])
    elif engine in SEARCHES:
        backend = SearchCapabilityAdapter(*engine.split("-"), client)
    elif client is None:
        backend = MemoryAdapter()
    elif engine == "elasticsearch":
        backend = ElasticsearchStoreAdapter(client)
    elif engine == "milvus":
        backend = MilvusAdapter(client)
    elif engine == "milvus_vector":
        backend = MilvusVectorAdapter(client)
    elif engine == "milvus_hybrid":
        backend = MilvusHybridAdapter(client)
    elif engine in ADAPTERS:
        backend = ADAPTERS[engine](engine, client)
    else:
        backend = OpenSearchStoreAdapter(client)
    await backend.load(FIXTURE)
    try:
        yield backend
    finally:
        await backend.close()


def applicable(adapter, mode):
    # an adapter runs the modes it names (all three when it names none)
    modes = getattr(adapter, "modes", (mode,))
    return [c for c in CASES if mode in c.modes and mode in modes and c.operators() <= adapter.operators]


async def outcome(operation):
    try:
        return await operation
    except Exception as exc:  # the table says which refusals are expected
        return exc


def mismatch(case, expected, got):
    if isinstance(expected, Refused):
        if isinstance(got, expected.error) and expected.text in str(got):
            return None
        return f"{case.name}: expected {expected.error.__name__} containing {expected.text!r}, got {got!r}"
    if isinstance(got, Exception):
        return f"{case.name}: expected {sorted(expected)}, raised {got!r}"
    return None if got == expected else f"{case.name}: expected {sorted(expected)}, got {sorted(got)}"


def check(adapter, mode, results):
    failures = [m for case, got, expected in results if (m := mismatch(case, expected, got))]
    assert not failures, f"{adapter.engine} by {mode}:\n" + "\n".join(failures)


async def test_retrieve(adapter):
    results = []
    for case in applicable(adapter, "retrieve"):
        results.append((case, await outcome(adapter.retrieve(case.filters)), case.expected_for(adapter.engine)))
    check(adapter, "retrieve", results)


async def test_size(adapter):
    results = []
    for case in applicable(adapter, "size"):
        expected = case.expected_for(adapter.engine)
        got = await outcome(adapter.size(case.filters))
        # counts compare as the sets of that size
        if isinstance(got, int) and not isinstance(expected, Refused):
            got = expected if got == len(expected) else frozenset(f"<{got} ids>" for _ in [0])
        results.append((case, got, expected))
    check(adapter, "size", results)


async def test_delete(adapter):
    results = []
    for case in applicable(adapter, "delete"):
        await adapter.load(FIXTURE)
        expected = case.expected_for(adapter.engine)
        got = await outcome(adapter.delete(case.filters))
        if not isinstance(got, Exception):
            got = ALL_IDS - await adapter.ids()
        elif isinstance(expected, Refused) and await adapter.ids() != ALL_IDS:
            got = AssertionError("a refused delete removed chunks")
        results.append((case, got, expected))
    check(adapter, "delete", results)


async def test_order(ordering_adapter):
    failures = []
    for case in ORDER_CASES:
        expected = case.expected_for(ordering_adapter.engine)
        got = await outcome(ordering_adapter.ordered(case.filters, case.order_by))
        if got != expected:
            failures.append(f"{case.name}: expected {list(expected)}, got {got if isinstance(got, Exception) else list(got)}")
    assert not failures, f"{ordering_adapter.engine} by order:\n" + "\n".join(failures)

