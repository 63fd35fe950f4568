"""NebulaGraphDataStore over the recording stand-in of the client's pool (no
NebulaGraph server can be had here; see tests/python/nebula_fake.py): the
constructor's pool, the statement runner, the statement sequences of the
upserts, deletions and listings, and `_matches_properties`. The walk out from
matching vertices runs for both NebulaGraph families in
tests/python/vorn_datastore/data_store/nebula/test_nebula_traversal.py."""

import re
import warnings

import pytest
from nebula3.Config import Config
from nebula3.data.DataObject import ValueWrapper
from nebula3.gclient.net import ConnectionPool

from nebula_fake import OK, recording, rejected, result, value, vertex
from vorn_core.schema.graph import Edge, Node
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore
from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore


@pytest.fixture
def make_store():
    made = []

    def make(script=None, **kw):
        store, pool = recording(NebulaGraphDataStore, script, **kw)
        made.append(pool)
        return store, pool

    yield make
    for pool in made:
        assert not pool.unscripted, pool.unscripted


def session(*statements):
    calls = [("get_session", "reader", "secret"), ("execute", "USE kg"), ("wait", 0)]
    return calls + [("execute", s) for s in statements] + [("release",)]


# --- construction and the statement runner ----------------------------------------------


@pytest.mark.parametrize("answer", [True, False])
def test_constructor_initialises_a_pool_of_ten_whatever_init_answers(monkeypatch, answer):
    seen = []
    monkeypatch.setattr(ConnectionPool, "init", lambda pool, addresses, config: seen.append((addresses, config)) or answer)
    store = NebulaGraphDataStore("graphd", 9669, "root", "s3cret", "kg")
    [(addresses, config)] = seen
    assert addresses == [("graphd", 9669)] and isinstance(config, Config)
    assert config.max_connection_pool_size == 10
    assert isinstance(store.connection_pool, ConnectionPool) and isinstance(store, BaseGraphDataStore)
    assert (store.space, store.user, store.password, store.operation_wait_time) == ("kg", "root", "s3cret", 5)
    assert repr(store) == "NebulaGraphDataStore(space='kg', user='root', operation_wait_time=5)"


async def test_query_runs_one_statement_in_a_session_of_its_own(make_store):
    store, pool = make_store({"MATCH (v) RETURN v": result(["v"], [[vertex("1", P={"a": 1})]])})
    rows = await store.query("MATCH (v) RETURN v")
    assert pool.calls == session("MATCH (v) RETURN v")
    assert isinstance(rows[0]["v"], ValueWrapper) and store._unwrap_value(rows[0]["v"]).get_id().cast() == "1"


@pytest.mark.parametrize(
    "script,error,message",
    [
        ({"YIELD 1": rejected("SyntaxError: near `1'")}, RuntimeError, "Nebula query failed: SyntaxError: near `1'"),
        ({"YIELD 1": ConnectionError("lost")}, ConnectionError, "lost"),
    ],
)
async def test_query_failures_raise_after_one_release(make_store, script, error, message):
    store, pool = make_store(script)
    with pytest.raises(error, match=re.escape(message)):
        await store.query("YIELD 1")
    assert pool.calls == session("YIELD 1")


async def test_query_refuses_parameters_and_a_bad_space_before_any_call(make_store):
    store, pool = make_store({"YIELD 1": OK})
    with pytest.raises(ValueError, match="parameters are not supported"):
        await store.query("YIELD 1", {"x": 1})
    assert await store.query("YIELD 1", {}) == [] and await store.query("YIELD 1", None) == []
    pool.calls.clear()
    store.space = "kg; DROP SPACE kg"
    with pytest.raises(ValueError, match="Invalid space"):
        await store.query("YIELD 1")
    assert pool.calls == []


async def test_close_closes_the_pool(make_store):
    store, pool = make_store()
    closed = []
    pool.close = lambda: closed.append(True)
    assert await store.close() is None and closed == [True]


# --- upserts -------------------------------------------------------------------------------


async def test_node_upsert_sequence_and_the_stored_record(make_store):
    fetch = 'FETCH PROP ON Person "7" YIELD Person.id AS id, Person.name AS name, Person.ok AS ok'
    store, pool = make_store(
        {
            "DESCRIBE TAG Person": rejected("TagNotFound"),
            "CREATE TAG IF NOT EXISTS Person(id int64, name string, ok bool)": OK,
            'UPSERT VERTEX ON Person "7" SET id = 7, name = "A\\"n", ok = True': OK,
            fetch: result(["id", "name", "ok"], [[7, 'A"n', True]]),
        }
    )
    with pytest.warns(DeprecationWarning, match="Calling upsert_node with positional string arguments"):
        got = await store.upsert_node("Person", "id", 7, {"name": 'A"n', "ok": True})
    assert got == Node(id="7", type="Person", metadata={"name": 'A"n', "ok": True})
    assert pool.calls == (
        session("DESCRIBE TAG Person", "CREATE TAG IF NOT EXISTS Person(id int64, name string, ok bool)")[:-1]
        + [("wait", 0), ("release",)]
        + session('UPSERT VERTEX ON Person "7" SET id = 7, name = "A\\"n", ok = True')
        + session(fetch)
    )


async def test_an_unconfirmed_write_gives_back_what_was_passed(make_store):
    fetch = 'FETCH PROP ON P "1" YIELD P.id AS id'
    edge_fetch = 'FETCH PROP ON E "1"->"2" YIELD E.w AS w'
    store, pool = make_store(
        {
            "DESCRIBE TAG P": OK,
            'UPSERT VERTEX ON P "1" SET id = "1"': [OK, OK],
            fetch: [result(["id"], []), result(["id"], [])],
            "DESCRIBE EDGE E": OK,
            'UPSERT EDGE ON E "1"->"2" SET w = 1.5': OK,
            edge_fetch: result(["w"], []),
        }
    )
    node = Node(id="1", type="P")
    assert await store.upsert_node(node=node) is node
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert await store.upsert_node("P", "id", "1") is None
    edge = Edge(type="E", source_id="1", target_id="2", metadata={"w": 1.5})
    assert await store.upsert_relationship(edge=edge) is edge


async def test_relationship_without_properties_is_inserted_and_given_back(make_store):
    store, pool = make_store(
        {"DESCRIBE EDGE LIKES": rejected(), "CREATE EDGE IF NOT EXISTS LIKES()": OK,
         'INSERT EDGE LIKES() VALUES "a"->"b":()': OK}
    )
    edge = Edge(type="LIKES", source_id="a", target_id="b")
    assert await store.upsert_relationship(edge=edge) is edge
    assert pool.statements() == ["DESCRIBE EDGE LIKES", "CREATE EDGE IF NOT EXISTS LIKES()",
                                 'INSERT EDGE LIKES() VALUES "a"->"b":()']


async def test_relationship_read_back_and_a_refused_write(make_store):
    fetch = 'FETCH PROP ON KNOWS "a"->"b" YIELD KNOWS.since AS since, KNOWS.note AS note'
    store, pool = make_store(
        {
            "DESCRIBE EDGE KNOWS": [OK, OK],
            'UPSERT EDGE ON KNOWS "a"->"b" SET since = 2020, note = NULL': [OK, rejected("Unknown prop")],
            fetch: result(["since", "note"], [[2020, None]]),
        }
    )
    edge = Edge(type="KNOWS", source_id="a", target_id="b", metadata={"since": 2020, "note": None})
    got = await store.upsert_relationship(edge=edge)
    assert (got.type, got.source_id, got.target_id, got.metadata) == ("KNOWS", "a", "b", {"since": 2020, "note": None})
    assert pool.statements() == [
        "DESCRIBE EDGE KNOWS", 'UPSERT EDGE ON KNOWS "a"->"b" SET since = 2020, note = NULL', fetch]
    with pytest.raises(RuntimeError, match="Nebula query failed: Unknown prop"):
        await store.upsert_relationship(edge=edge)


@pytest.mark.parametrize(
    "call,message",
    [
        (dict(node=Node(id="1", type="P", metadata={"x": float("inf")})), "NaN and infinity have no literal"),
        (dict(node=Node(id="1", type="Bad-Tag")), "Invalid tag: 'Bad-Tag'"),
        (dict(node=Node(id="1", type="P", metadata={"a b": 1})), "Invalid property key: 'a b'"),
        (dict(label="P", identifier_key=None, identifier_value="1"), "Either provide a 'node' (Node)"),
    ],
)
async def test_upserts_refuse_before_any_write(make_store, call, message):
    store, pool = make_store({"DESCRIBE TAG P": OK})
    with pytest.raises(ValueError, match=re.escape(message)):
        await store.upsert_node(**call)
    assert not [s for s in pool.statements() if not s.startswith("DESCRIBE")]


# --- deletions and listings ------------------------------------------------------------------

TAGS_OF_1 = 'FETCH PROP ON * "1" YIELD tags(vertex) AS tags'


@pytest.mark.parametrize(
    "tags,statement,expected",
    [
        (["Company"], None, False),
        (["Person", "Company"], 'DELETE TAG Person FROM "1"', True),
        (["Person"], 'DELETE VERTEX "1" WITH EDGE', True),
    ],
)
async def test_delete_node_by_its_tags(make_store, tags, statement, expected):
    script = {TAGS_OF_1: result(["tags"], [[tags]])}
    if statement:
        script[statement] = OK
    store, pool = make_store(script)
    assert await store.delete_node("Person", "whatever", "1") is expected
    assert pool.statements() == [TAGS_OF_1] + ([statement] if statement else [])


async def test_delete_relationship_fetches_the_edge_first(make_store):
    fetch = 'FETCH PROP ON KNOWS "a\\"1"->"b" YIELD rank(edge) AS rank'
    delete = 'DELETE EDGE KNOWS "a\\"1"->"b"'
    store, pool = make_store({fetch: [result(["rank"], [[0]]), result(["rank"], [])], delete: OK})
    assert await store.delete_relationship("k", 'a"1', "KNOWS", "k", "b") is True
    assert await store.delete_relationship("k", 'a"1', "KNOWS", "k", "b") is False
    assert pool.statements() == [fetch, delete, fetch]
    with pytest.raises(ValueError, match="Invalid edge type: 'KNOWS-1'"):
        await store.delete_relationship("k", "a", "KNOWS-1", "k", "b")


@pytest.mark.parametrize(
    "call,statement",
    [
        (("get_nodes", ""), "MATCH (v) RETURN v"),
        (("get_nodes", "Person"), "MATCH (v:Person) RETURN v"),
        (("get_relationships", "", "KNOWS"), 'MATCH (v1)-[e]->(v2) WHERE type(e) == "KNOWS" RETURN v1, e, v2'),
        (("get_relationships", 'a"b'), 'MATCH (v1)-[e]->(v2) WHERE id(v1) == "a\\"b" RETURN v1, e, v2'),
        (("get_relationships", None, None), "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"),
    ],
)
async def test_listings(make_store, call, statement):
    store, pool = make_store({statement: [result(["v"], [[vertex("1", Person={})]]), rejected("no space")]})
    name, *args = call
    rows = await getattr(store, name)(*args)
    assert isinstance(rows[0]["v"], ValueWrapper)
    with pytest.raises(RuntimeError, match="Nebula query failed: no space"):
        await getattr(store, name)(*args)


async def test_a_refused_tag_name_in_a_listing(make_store):
    store, pool = make_store()
    with pytest.raises(ValueError, match="Invalid tag"):
        await store.get_nodes("P) RETURN 1 //")
    assert pool.calls == []


# --- _matches_properties -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "target,expected",
    [
        ({}, True),
        ({"n": 1}, True),
        ({"n": 1.0}, True),
        ({"n": "1"}, False),
        ({"n": 1, "name": "Ann"}, True),
        ({"name": "Ann", "n": 2}, False),
        ({"missing": None}, True),
        ({"missing": 0}, False),
    ],
)
def test_matches_properties(make_store, target, expected):
    store, _ = make_store()
    row = {"properties": ValueWrapper(value({"n": 1, "name": "Ann"}))}
    assert store._matches_properties(row, target) is expected


def test_matches_properties_without_a_map(make_store):
    store, _ = make_store()
    assert store._matches_properties({}, {}) is True
    assert store._matches_properties({"properties": {"n": 1}}, {"n": 1}) is False  # not a wrapped map
    assert store._matches_properties({"properties": ValueWrapper(value([1]))}, {"n": 1}) is False
