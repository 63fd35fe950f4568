"""Each row of the defaults table (conformance/defaults.py), which the
documentation shows, holds on the real engine: the number of chunks a
retrieval without a limit returns, the scale of a vector hit's score and
what a filter key without "metadata." selects."""

import math

import pytest

from conformance.adapters import (
    ChromaStoreAdapter,
    ElasticsearchStoreAdapter,
    MemoryAdapter,
    MilvusAdapter,
    OpenSearchStoreAdapter,
    PostgreSQLVectorAdapter,
    RedisStoreAdapter,
    RedisVectorAdapter,
    SQLAdapter,
    copies,
)
from conformance.cases import FIXTURE, Refused
from conformance.defaults import DEFAULTS, EVERY, HALF_COSINE, RAW_COSINE
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F

BARE_KEY = F.eq("author", "ann")
# the client fixture and the engine marker of each back end
CLIENTS = {"redis": ("redis_stack_own", "redis-stack"), "postgresql": ("postgres_engine", "postgres"),
           "sqlite": ("sqlite_engine", "sqlite"), "elasticsearch": ("elasticsearch_client", "elasticsearch"),
           "opensearch": ("opensearch_client", "opensearch"), "milvus": ("milvus_info", "milvus")}


def _vector(i, dimension):
    """The stored vector of the fixture's i-th chunk: every one a different angle to the query."""
    return [1.0, 0.5, 0.25, float(i)] + [0.0] * (dimension - 4)


def _cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


class MemoryVectorAdapter(MemoryAdapter):
    def __init__(self):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.data_store.in_memory import InMemoryDataStore

        self.store = InMemoryDataStore().with_vector(em_invoker=FakeEMInvoker(4))
        self.capability = self.store.vector


def _backend(name, client):
    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    return {
        "memory-fulltext": lambda: MemoryAdapter(),
        "memory-vector": lambda: MemoryVectorAdapter(),
        "redis-fulltext": lambda: RedisStoreAdapter("redis", client),
        "redis-vector": lambda: RedisVectorAdapter("redis", client),
        "postgresql-fulltext": lambda: SQLAdapter("postgresql", client, PostgreSQLDataStore),
        "postgresql-vector": lambda: PostgreSQLVectorAdapter("postgresql", client),
        "sqlite-fulltext": lambda: SQLAdapter("sqlite", client),
        "elasticsearch-fulltext": lambda: ElasticsearchStoreAdapter(client),
        "opensearch-fulltext": lambda: OpenSearchStoreAdapter(client),
        "milvus-fulltext": lambda: MilvusAdapter(client),
        "chroma-fulltext": lambda: ChromaStoreAdapter("fulltext"),
    }[name]()


def _params():
    out = []
    for row in DEFAULTS:
        engine = row.backend.split("-")[0]
        marks = [pytest.mark.engine(CLIENTS[engine][1])] if engine in CLIENTS else []
        out.append(pytest.param(row, id=row.backend, marks=marks))
    return out


async def _outcome(operation):
    try:
        return await operation
    except Exception as exc:  # the table names the refusal
        return exc


@pytest.fixture(params=_params())
def row_client(request):
    """The row and the client of its engine (None in process)."""
    row = request.param
    engine = row.backend.split("-")[0]
    return row, request.getfixturevalue(CLIENTS[engine][0]) if engine in CLIENTS else None


async def test_defaults_hold_on_the_engine(row_client):
    row, client = row_client
    backend = _backend(row.backend, client)
    vector = row.score is not None
    if not vector:
        await backend.load(FIXTURE)
    else:
        if isinstance(backend, PostgreSQLVectorAdapter):
            await backend.store.initialize()
            backend._register()
        dimension = 8 if isinstance(backend, PostgreSQLVectorAdapter) else 4
        await backend.capability.clear()
        await backend.capability.create_from_vector(
            [(chunk, _vector(i, dimension)) for i, chunk in enumerate(copies(FIXTURE))])
    try:
        query = [1.0] + [0.0] * (3 if not isinstance(backend, PostgreSQLVectorAdapter) else 7)
        if vector:
            found = await backend.capability.retrieve_by_vector(query)
            bare = await _outcome(backend.capability.retrieve_by_vector(query, filters=BARE_KEY,
                                                                        options=QueryOptions(limit=100)))
        else:
            found = await backend.capability.retrieve()
            bare = await _outcome(backend.capability.retrieve(filters=BARE_KEY))
        assert len(found) == (len(FIXTURE) if row.result_size == EVERY else row.result_size)
        if vector:
            top = found[0]
            stored = _vector(int(top.id[1:]) - 1, len(query))
            cosine = _cosine(query, stored)
            expected = {RAW_COSINE: cosine, HALF_COSINE: (1 + cosine) / 2}[row.score]
            assert top.score == pytest.approx(expected, abs=1e-4), (top.id, top.score, cosine)
        if isinstance(row.bare_key, Refused):
            assert isinstance(bare, row.bare_key.error) and row.bare_key.text in str(bare), bare
        else:
            assert not isinstance(bare, Exception), repr(str(bare))
            assert {c.id for c in bare} == row.bare_key
    finally:
        await backend.close()
