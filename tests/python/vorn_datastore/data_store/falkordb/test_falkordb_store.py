"""FalkorDBDataStore: construction (nothing sent, the six pool settings, the
client options), registration, filter translation, size counts on the engine
and the tolerant reading of a size, and close."""

import asyncio
import logging
import types

import pytest

from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator as Op, QueryFilter
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.falkordb import FalkorDBDataStore, FalkorDBGraphCapability, FalkorDBQueryComponents

UNREACHABLE = ("127.0.0.1", 1)


def clause(key, op, value=None):
    return FilterClause(key=key, operator=op, value=value)


def test_construction_sends_nothing_and_keeps_its_settings():
    store = FalkorDBDataStore(*UNREACHABLE, "g", "pw", False, 3, 0.5, client_name="c")
    kwargs = store._pool.connection_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["password"], kwargs["decode_responses"]) == ("127.0.0.1", 1, "pw", False)
    assert (store._pool.max_connections, store._pool.timeout) == (3, 0.5)
    assert type(store._db).__name__ == "FalkorDB" and store._graph.name == "g" and store.graph_name == "g"
    assert store.supported_capabilities == [CapabilityType.GRAPH]
    assert store.supported_capabilities is not store.supported_capabilities
    with pytest.raises(NotRegisteredException):
        store.graph
    with pytest.raises(NotSupportedException):
        store.vector


async def test_an_unreachable_server_shows_at_the_first_operation(caplog):
    store = FalkorDBDataStore(*UNREACHABLE, "g", connection_timeout=0.2)
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
        await store.get_size()
    assert isinstance(info.value.__cause__, Exception) and "graph 'g'" in caplog.text
    await store.close()  # (a statement's failure: the graph store's test of the same)


@pytest.mark.parametrize(
    "call",
    [
        lambda: FalkorDBDataStore(*UNREACHABLE, "g", connection_pool=None),
        lambda: FalkorDBDataStore(*UNREACHABLE, "g", no_such_option=1),
        lambda: FalkorDBDataStore(*UNREACHABLE, "g").with_graph(graph=None),
        lambda: FalkorDBDataStore(*UNREACHABLE, "g").with_graph(graph_name="x"),
    ],
    ids=["connection_pool", "unknown_client_option", "graph", "graph_name"],
)
def test_option_collisions_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_with_graph_registers_over_the_one_handle():
    store = FalkorDBDataStore(*UNREACHABLE, "g")
    first = store.with_graph(unused=1).graph
    assert isinstance(first, FalkorDBGraphCapability) and first.graph is store._graph and first.graph_name == "g"
    assert not hasattr(first, "unused")
    second = store.with_graph().graph
    assert second is not first and second.graph is first.graph
    made = store._initialize_graph_capabilities(graph=1, graph_name="x", other=2)
    assert (made.graph, made.graph_name) == (1, "x")


def test_translate_query_filter():
    assert FalkorDBDataStore.translate_query_filter(clause("age", Op.GT, 3)) == FalkorDBQueryComponents("n.age > $p0", {"p0": 3})
    assert FalkorDBDataStore.translate_query_filter(clause("age", Op.GT, 3), alias="m", other=1).where_clause == "m.age > $p0"
    assert FalkorDBDataStore.translate_query_filter(QueryFilter(filters=[])) == FalkorDBQueryComponents()
    with pytest.raises(ValueError, match="Invalid Cypher alias"):
        FalkorDBDataStore.translate_query_filter(clause("a", Op.EQ, 1), alias="a b")


# --- the size read from a result ----------------------------------------------------


class CannedCount:
    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    async def query(self, q, params=None):
        self.calls.append((q, params))
        if self.error:
            raise self.error
        return self.result


SIZES = [
    ("no_result_set", types.SimpleNamespace(), 0),
    ("empty", types.SimpleNamespace(result_set=[]), 0),
    ("mapping_without_size", types.SimpleNamespace(result_set=[{"other": 3}]), 0),
    ("empty_sequence_row", types.SimpleNamespace(result_set=[[]]), 0),
    ("mapping", types.SimpleNamespace(result_set=[{"size": 4}]), 4),
    ("sequence", types.SimpleNamespace(result_set=[[5, 9]]), 5),
    ("float_truncated", types.SimpleNamespace(result_set=[[7.9]]), 7),
    ("text", types.SimpleNamespace(result_set=[["12"]]), 12),
]


@pytest.mark.parametrize(("name", "canned", "size"), SIZES, ids=[s[0] for s in SIZES])
async def test_tolerant_size(name, canned, size):
    store = FalkorDBDataStore(*UNREACHABLE, "g")
    store._graph = CannedCount(canned)
    got = await store.get_size()
    assert got == size and type(got) is int


@pytest.mark.parametrize(
    ("canned", "error", "expected"),
    [
        (types.SimpleNamespace(result_set=[["twelve"]]), None, ValueError),
        (None, ValueError("from the client"), ValueError),
        (types.SimpleNamespace(result_set=[[[1]]]), None, RuntimeError),
        (None, ConnectionError("down"), RuntimeError),
        (None, asyncio.CancelledError(), asyncio.CancelledError),
    ],
    ids=["text_no_integer", "client_value_error", "list", "connection", "cancelled"],
)
async def test_size_failures(canned, error, expected):
    store = FalkorDBDataStore(*UNREACHABLE, "g")
    store._graph = CannedCount(canned, error)
    with pytest.raises(expected) as info:
        await store.get_size()
    if expected is RuntimeError:
        assert str(info.value).startswith("Failed to get size: ") and info.value.__cause__ is not None
    if expected is ValueError and error is not None:
        assert info.value is error


async def test_untranslatable_filters_send_nothing():
    store = FalkorDBDataStore(*UNREACHABLE, "g")
    store._graph = CannedCount(types.SimpleNamespace(result_set=[[1]]))
    with pytest.raises(NotImplementedError, match="not supported by FalkorDB"):
        await store.get_size(clause("name", Op.FUZZY, "x"))
    with pytest.raises(ValueError, match="^Provided filter could not be translated to Cypher; no supported clauses"):
        await store.get_size(QueryFilter(filters=[QueryFilter(filters=[], condition=FilterCondition.OR)]))
    assert store._graph.calls == []


async def test_close_twice():
    store = FalkorDBDataStore(*UNREACHABLE, "g")
    assert await store.close() is None
    assert await store.close() is None


# --- on the engine ------------------------------------------------------------------


@pytest.mark.engine("falkordb")
async def test_sizes_whole_and_induced(store):
    assert await store.get_size() == 0
    await store._graph.query(
        "CREATE (a:P {k: 1})-[:R]->(b:P {k: 2})-[:R]->(c:Q {k: 3}), (a)-[:R]->(c), (d:P {k: 4})")
    assert await store.get_size() == 7
    assert await store.get_size(QueryFilter(filters=[])) == 7
    assert await store.get_size(clause("label", Op.EQ, "P")) == 4  # a, b, d and a->b
    assert await store.get_size(clause("k", Op.IN, [1, 3])) == 3  # a, c and a->c
    assert await store.get_size(clause("k", Op.GT, 10)) == 0


@pytest.mark.engine("falkordb")
async def test_concurrent_first_statements_make_one_client(falkordb_info, falkordb_client, monkeypatch):
    from falkordb.asyncio import FalkorDB

    made = []
    original = FalkorDB.__init__

    def counting(self, *args, **kwargs):
        made.append(kwargs)
        original(self, *args, **kwargs)

    monkeypatch.setattr(FalkorDB, "__init__", counting)
    store = FalkorDBDataStore(falkordb_info["host"], falkordb_info["port"], "first_statements",
                              password=falkordb_info["password"], client_name="vorn-test")
    assert made == []  # nothing made, nothing sent, at construction
    cap = store.with_graph().graph
    rows = await asyncio.gather(*(cap.query("RETURN $i AS i", {"i": i}) for i in range(20)))
    assert rows == [[{"i": i}] for i in range(20)]
    assert len(made) == 1 and made[0]["client_name"] == "vorn-test" and made[0]["connection_pool"] is store._pool
    assert await store.get_size() == 0 and len(made) == 1
    await store.close()
