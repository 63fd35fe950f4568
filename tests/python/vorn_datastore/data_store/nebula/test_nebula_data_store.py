"""NebulaDataStore over the recording stand-in of the client's pool (no
NebulaGraph server can be had here): construction, the four count statements
and their failures, the graph capability's registration, filter translation
and closing."""

import logging

import pytest
from nebula3.Config import Config
from nebula3.gclient.net import ConnectionPool

import vorn_datastore.data_store.nebula as nebula_package
from nebula_fake import OK, recording, rejected, result
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.nebula.data_store import NebulaDataStore
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability
from vorn_datastore.data_store.nebula.query_translator import NebulaQueryTranslator

ALL_VERTICES = "MATCH (n) RETURN count(n) AS c"
ALL_EDGES = "MATCH ()-[r]->() RETURN count(r) AS c"
BASE_LOGGER = "vorn_datastore.data_store.base"


@pytest.fixture
def make_store():
    made = []

    def make(script=None, **kw):
        store, pool = recording(NebulaDataStore, script, **kw)
        BaseDataStore.__init__(store)
        made.append(pool)
        return store, pool

    yield make
    for pool in made:
        assert not pool.unscripted, pool.unscripted


def count_session(statement):
    return [("get_session", "reader", "secret"), ("execute", "USE kg"), ("execute", statement), ("release",)]


@pytest.mark.parametrize("answer", [True, False])
def test_constructor(monkeypatch, answer):
    seen = []
    monkeypatch.setattr(ConnectionPool, "init", lambda pool, addresses, config: seen.append((addresses, config)) or answer)
    store = NebulaDataStore("graphd", 9669, "root", "s3cret", "kg", max_connection_pool_size=3)
    [(addresses, config)] = seen
    assert addresses == [("graphd", 9669)] and isinstance(config, Config) and config.max_connection_pool_size == 3
    assert isinstance(store.connection_pool, ConnectionPool)
    assert (store.space, store.user, store.password, store.operation_wait_time) == ("kg", "root", "s3cret", 5)
    assert store.registered_capabilities == [] and store.supported_capabilities == [CapabilityType.GRAPH]
    assert "s3cret" not in repr(store)
    with pytest.raises(NotRegisteredException):
        store.graph
    with pytest.raises(NotSupportedException):
        store.vector


def test_the_package_exports_nothing():
    assert nebula_package.__all__ == []
    assert not [n for n in vars(nebula_package) if "Store" in n or "Capability" in n]


async def test_size_of_the_whole_space(make_store):
    store, pool = make_store({ALL_VERTICES: result(["c"], [[3]]), ALL_EDGES: result(["c"], [[4]])})
    assert await store.get_size() == 7
    assert pool.calls == count_session(ALL_VERTICES) + count_session(ALL_EDGES)


@pytest.mark.parametrize(
    "vertices,edges",
    [
        (result(["c"], [[0]]), result(["c"], [[None]])),  # a zero and a null
        (result(["c"], []), OK),  # no row and no columns
    ],
)
async def test_empty_counts_are_zero(make_store, vertices, edges):
    store, pool = make_store({ALL_VERTICES: vertices, ALL_EDGES: edges})
    assert await store.get_size(QueryFilter(filters=[])) == 0
    assert pool.releases() == 2


async def test_a_filter_counts_the_subgraph_it_induces(make_store):
    vertices = "MATCH (n) WHERE properties(n).age > 30 RETURN count(n) AS c"
    edges = "MATCH (a)-[r]->(b) WHERE properties(a).age > 30 AND properties(b).age > 30 RETURN count(r) AS c"
    store, pool = make_store({vertices: result(["c"], [[5]]), edges: result(["c"], [[2]])})
    assert await store.get_size(FilterClause(key="age", operator=FilterOperator.GT, value=30)) == 7
    assert pool.statements() == [vertices, edges]


async def test_an_untranslatable_filter_is_a_value_error_before_any_session(make_store):
    store, pool = make_store()
    with pytest.raises(ValueError) as err:
        await store.get_size(QueryFilter(filters=[QueryFilter(filters=[])]))  # no clause to translate
    assert str(err.value) == (
        "Provided filter could not be translated to nGQL; no supported clauses produced a WHERE expression."
    )
    assert pool.calls == []


async def test_a_fuzzy_filter_is_a_logged_size_failure(make_store, caplog):
    store, pool = make_store()
    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER), pytest.raises(RuntimeError) as err:
        await store.get_size(FilterClause(key="name", operator=FilterOperator.FUZZY, value="ann"))
    assert str(err.value).startswith("Failed to get size: ")
    assert isinstance(err.value.__cause__, NotImplementedError)
    assert str(err.value) == "Failed to get size: " + str(err.value.__cause__)
    [record] = caplog.records
    assert record.getMessage().startswith("Failed to get size from datastore space 'kg': ")
    assert pool.calls == []


@pytest.mark.parametrize(
    "script,options,message,cause",
    [
        ({ALL_VERTICES: rejected("SpaceNotFound: kg")}, {}, "Nebula query failed: SpaceNotFound: kg", RuntimeError),
        ({ALL_VERTICES: ConnectionError("lost")}, {}, "lost", ConnectionError),
        ({}, {"fail_session": ConnectionError("no valid connection")}, "no valid connection", ConnectionError),
    ],
)
async def test_count_failures(make_store, caplog, script, options, message, cause):
    store, pool = make_store(script, **options)
    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER), pytest.raises(RuntimeError) as err:
        await store.get_size()
    assert str(err.value) == "Failed to get size: " + message
    assert type(err.value.__cause__) is cause
    assert len(caplog.records) == 1
    assert pool.releases() == sum(1 for c in pool.calls if c[0] == "get_session") - ("fail_session" in options)


async def test_count_refuses_a_bad_space(make_store):
    store, pool = make_store()
    store.space = "kg; DROP SPACE kg"
    with pytest.raises(ValueError, match="Invalid space"):
        await store.get_size()
    assert pool.calls == []


def test_count_statement_directly(make_store):
    store, pool = make_store({"RETURN 1 AS c": result(["c"], [["12"]]), "RETURN 2 AS c": rejected("bad")})
    assert store._count("RETURN 1 AS c") == 12
    with pytest.raises(RuntimeError, match="^Nebula query failed: bad$"):
        store._count("RETURN 2 AS c")
    assert pool.releases() == 2


def test_with_graph_registers_a_capability_on_the_store_pool(make_store):
    store, pool = make_store()
    assert store.with_graph(unknown=1) is store
    first = store.graph
    assert isinstance(first, NebulaGraphCapability)
    assert (first.connection_pool, first.space, first.user, first.password, first.operation_wait_time) == (
        pool, "kg", "reader", "secret", 0)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'space'"):
        store.with_graph(space="other")
    assert store.graph is first
    store.with_graph()
    assert store.graph is not first and store.graph.connection_pool is pool
    assert store.registered_capabilities == [CapabilityType.GRAPH]


def test_initialize_graph_capabilities_needs_the_pool_settings(make_store):
    store, pool = make_store()
    with pytest.raises(KeyError, match="password"):
        store._initialize_graph_capabilities(connection_pool=pool, space="kg", user="u")
    made = store._initialize_graph_capabilities(connection_pool=pool, space="kg", user="u", password="p", x=1)
    assert made.operation_wait_time == 5


def test_translate_query_filter_on_the_class():
    none = NebulaDataStore.translate_query_filter(None)
    assert none.where_clause is None and none.params == {}
    clause = FilterClause(key="age", operator=FilterOperator.GT, value=30)
    assert NebulaDataStore.translate_query_filter(clause, alias="m").where_clause == "properties(m).age > 30"
    assert NebulaDataStore.query_translator_class is NebulaQueryTranslator


async def test_close_closes_the_pool_each_time(make_store):
    store, pool = make_store()
    closed = []
    pool.close = lambda: closed.append(True)
    await store.close()
    await store.close()
    assert closed == [True, True]
