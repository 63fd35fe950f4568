"""FalkorDBGraphDataStore on the project's FalkorDB server: construction that
sends nothing, the writes with their statements, parameters and checks, the
graph state after them, values that cannot reshape the client's parameter
header, and the flat traversal. (The shared checks and row shapes run for both
FalkorDB families in tests/python/vorn_datastore/data_store/falkordb.)"""

import math

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

UNREACHABLE = ("127.0.0.1", 1)


class Spy:
    """Forwards to a graph handle and records (statement, params)."""

    def __init__(self, graph):
        self.graph, self.calls = graph, []

    async def query(self, q, params=None):
        self.calls.append((q, params))
        return await self.graph.query(q, params=params)


@pytest.fixture
async def store(request, falkordb_info, falkordb_client):
    made = FalkorDBGraphDataStore(falkordb_info["host"], falkordb_info["port"], "s_" + request.node.name[:60],
                                  password=falkordb_info["password"])
    made._graph = Spy(made._graph)
    yield made
    await made.close()


async def count(store, statement="MATCH (n) RETURN count(n) AS c"):
    return (await store._graph.graph.query(statement)).result_set[0][0]


def test_construction_sends_nothing():
    store = FalkorDBGraphDataStore(*UNREACHABLE, "g")
    assert isinstance(store, BaseGraphDataStore)
    kwargs = store._pool.connection_kwargs
    assert (kwargs["password"], kwargs["decode_responses"], store._pool.max_connections, store._pool.timeout) == (
        None, True, 16, None)
    assert store._graph.name == "g" and store.graph_name == "g"
    with pytest.raises(TypeError):
        FalkorDBGraphDataStore(*UNREACHABLE, "g", connection_pool=None)


async def test_an_unreachable_server_shows_at_the_first_statement():
    store = FalkorDBGraphDataStore(*UNREACHABLE, "g")
    with pytest.raises(RuntimeError, match="^FalkorDB query failed: ") as info:
        await store.query("RETURN 1")
    assert info.value.__cause__ is not None
    await store.close()
    await store.close()


@pytest.mark.engine("falkordb")
async def test_writes_statements_and_state(store):
    spy = store._graph
    with pytest.warns(DeprecationWarning):
        alice = await store.upsert_node("Person", "name", "Alice", {"age": 30})
    assert spy.calls[-1] == ("MERGE (n:Person {name: $id}) SET n.age = $p_age RETURN n", {"id": "Alice", "p_age": 30})
    assert alice == Node(id="Alice", type="Person", metadata={"age": 30})
    bob = await store.upsert_node(node=Node(id="Bob", type="Person", metadata={}))
    assert spy.calls[-1] == ("MERGE (n:Person {id: $id}) RETURN n", {"id": "Bob"}) and bob.metadata == {}
    await store.upsert_node(node=Node(id="Bob", type="Person", metadata={"name": "Bob"}))
    with pytest.warns(DeprecationWarning):
        edge = await store.upsert_relationship("name", "Alice", "KNOWS", "name", "Bob", {"since": 2020})
    assert spy.calls[-1] == (
        "MATCH (a {name: $src}), (b {name: $dst})\nMERGE (a)-[r:KNOWS]->(b) SET r.since = $p_since"
        " RETURN type(r) AS rel_type, properties(r) AS rel_props, a.name AS src_id, b.name AS tgt_id",
        {"src": "Alice", "dst": "Bob", "p_since": 2020})
    assert (edge.type, edge.source_id, edge.target_id, edge.metadata) == ("KNOWS", "Alice", "Bob", {"since": 2020})
    assert await store.upsert_relationship(edge=Edge(type="KNOWS", source_id="Bob", target_id="nobody")) is None
    assert await count(store, "MATCH ()-[r]->() RETURN count(r)") == 1

    assert await store.delete_relationship("name", "Alice", "KNOWS", "name", "Bob") is True
    assert spy.calls[-1] == ("MATCH (a {name: $src})-[r:KNOWS]->(b {name: $dst})\nDELETE r\nRETURN count(r) AS deleted",
                             {"src": "Alice", "dst": "Bob"})
    assert await store.delete_relationship("name", "Alice", "KNOWS", "name", "Bob") is False
    assert await store.delete_node("Person", "name", "Alice") is True
    assert spy.calls[-1] == ("MATCH (n:Person {name: $id}) DETACH DELETE n RETURN count(n) AS deleted", {"id": "Alice"})
    assert await store.delete_node("Person", "name", "Alice") is False
    assert await count(store) == 1


@pytest.mark.engine("falkordb")
async def test_none_property_removed_none_identifier_refused(store):
    await store.upsert_node(node=Node(id="a", type="T", metadata={"gone": 1, "kept": 2}))
    assert (await store.upsert_node(node=Node(id="a", type="T", metadata={"gone": None}))).metadata == {"kept": 2}
    sent = len(store._graph.calls)
    with pytest.raises(ValueError, match="identifier key 'id' to None"):
        await store.upsert_node(node=Node(id="a", type="T", metadata={"id": None}))
    assert len(store._graph.calls) == sent and await count(store, "MATCH (n {id: 'a'}) RETURN count(n)") == 1


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.delete_node(None, "id", "a"), "Invalid label: None"),
        (lambda s: s.delete_node("L", "", "a"), "Invalid property key: ''"),
        (lambda s: s.delete_relationship("id", "a", "bad rel", "x-y", "b"), "Invalid property key: 'x-y'"),
        (lambda s: s.upsert_relationship(edge=Edge(type="WORKS AT", source_id="a", target_id="b")),
         "Invalid relationship: 'WORKS AT'"),
        (lambda s: s.upsert_node(node=Node(id="a", type="L", metadata={"ok": 1, "b-c": 2})), "Invalid property key: 'b-c'"),
        (lambda s: s.traverse_graph({"a": 1}, None, ["ok", "x y"]), "Invalid property key: 'x y'"),
        (lambda s: s.traverse_graph({}, depth=0), "node_properties cannot be empty"),
        (lambda s: s.traverse_graph({"a": 1}, depth=0), "depth must be at least 1"),
    ],
    ids=["label_none", "empty_key", "target_key_before_relation", "relation", "property", "selection", "empty",
         "depth"],
)
async def test_refusals_send_nothing(call, message):
    store = FalkorDBGraphDataStore(*UNREACHABLE, "g")
    store._graph = Spy(None)
    with pytest.raises(ValueError, match=f"^{message}$"):
        await call(store)
    assert store._graph.calls == []


class Sneaky(int):
    def __str__(self):
        return "5 CREATE (:Injected)"


@pytest.mark.engine("falkordb")
@pytest.mark.parametrize("value", [Sneaky(7), math.nan, math.inf, object()], ids=["int_subclass", "nan", "inf", "object"])
async def test_values_cannot_reshape_the_header(store, value):
    if isinstance(value, Sneaky):
        got = await store.upsert_node(node=Node(id="n", type="V", metadata={"v": value}))
        assert got.metadata == {"v": 7} and type(got.metadata["v"]) is int
    else:
        with pytest.raises(ValueError, match="^Cannot send parameter: "):
            await store.upsert_node(node=Node(id="n", type="V", metadata={"v": value}))
    assert await count(store, "MATCH (n:Injected) RETURN count(n)") == 0


@pytest.mark.engine("falkordb")
async def test_flat_traversal(store):
    await store.query(
        "CREATE (a:P {name: 'a', age: 1})-[:R {w: 1}]->(b:P {name: 'b', age: 2})-[:R {w: 2}]->(c:Q {name: 'c'}),"
        " (c)-[:R {w: 3}]->(a), (c)-[:S {w: 4}]->(d:P {name: 'd'}), (:P {name: 'e'})")
    ids = dict((await store._graph.graph.query("MATCH (n) RETURN n.name, id(n)")).result_set)
    start = {"name": "d"}
    nodes, rels = await store.traverse_graph(start, depth=1)
    statement, params = store._graph.calls[-1]
    assert params == start and statement.startswith("MATCH (start)\nWHERE start.name = $name\n")
    assert statement.endswith("properties(r) AS rel_props")
    assert nodes == [{"id": ids["c"], "labels": ["Q"], "properties": {"name": "c"}}]
    assert [(r["type"], r["start_node"], r["end_node"]) for r in rels] == [("S", ids["c"], ids["d"])]
    nodes, rels = await store.traverse_graph({"name": "a"}, ["name"], ["w"], 3)
    assert sorted(n["properties"]["name"] for n in nodes) == ["a", "b", "c", "d"]  # a only through the cycle
    assert len({n["id"] for n in nodes}) == len(nodes) and sorted(r["properties"]["w"] for r in rels) == [1, 2, 3, 4]
    assert await store.traverse_graph({"name": "e"}) == ([], [])
