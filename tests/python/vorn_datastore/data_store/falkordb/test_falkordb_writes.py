"""Node and relationship writes of the FalkorDB capability on the engine: the
statements and parameters that reach the graph handle, the graph state after
them, the refusals that send nothing, and values that cannot reshape the
client's parameter header."""

import math
import warnings

import pytest

from vorn_core.schema.graph import Edge, Node

pytestmark = pytest.mark.engine("falkordb")


async def count(store, statement="MATCH (n) RETURN count(n)"):
    return (await store._graph.query(statement)).result_set[0][0]


async def test_node_upsert_statement_state_and_result(cap, spy, store):
    with pytest.warns(DeprecationWarning):
        got = await cap.upsert_node(None, "Person", "name", "Alice", {"age": 30, "city": "Oslo"})
    assert spy.calls == [(
        "query", "MERGE (n:Person {name: $id}) SET n.age = $p_age, n.city = $p_city RETURN n",
        {"id": "Alice", "p_age": 30, "p_city": "Oslo"})]
    assert got == Node(id="Alice", type="Person", metadata={"age": 30, "city": "Oslo"})
    # a record: merged on "id", no SET part; earlier properties come back, the key never
    spy.calls.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = await cap.upsert_node(node=Node(id="n1", type="Person", metadata={}), label="ignored")
    assert spy.calls == [("query", "MERGE (n:Person {id: $id}) RETURN n", {"id": "n1"})]
    assert again == Node(id="n1", type="Person", metadata={})
    more = await cap.upsert_node(node=Node(id="n1", type="Person", metadata={"x": 1}))
    assert (more.id, more.metadata) == ("n1", {"x": 1})
    await store._graph.query("MATCH (n {id: 'n1'}) SET n:Extra")
    # several labels: the first the engine lists
    assert (await cap.upsert_node(node=Node(id="n1", type="Extra", metadata={}))).type == "Person"
    assert await count(store) == 2


async def test_none_property_removed_none_identifier_refused(cap, spy, store):
    await cap.upsert_node(node=Node(id="a", type="T", metadata={"gone": 1, "kept": 2}))
    got = await cap.upsert_node(node=Node(id="a", type="T", metadata={"gone": None}))
    assert got.metadata == {"kept": 2}
    spy.calls.clear()
    with pytest.raises(ValueError, match="identifier key 'id' to None"):
        await cap.upsert_node(node=Node(id="a", type="T", metadata={"id": None}))
    assert spy.calls == []
    assert (await cap.retrieve("MATCH (n:T {id: 'a'}) RETURN n.kept AS kept")) == [{"kept": 2}]
    moved = await cap.upsert_node(node=Node(id="a", type="T", metadata={"id": "b"}))
    assert moved.id == "b"


REFUSED = [
    ("label", dict(label="bad label", identifier_key="k", identifier_value="v"), "Invalid label: 'bad label'"),
    ("key", dict(label="L", identifier_key="1k", identifier_value="v"), "Invalid property key: '1k'"),
    ("property", dict(label="L", identifier_key="k", identifier_value="v", properties={"a": 1, "b-c": 2}),
     "Invalid property key: 'b-c'"),
    ("missing_value", dict(label="L", identifier_key="k"), None),
]


@pytest.mark.parametrize(("name", "kwargs", "message"), REFUSED, ids=[r[0] for r in REFUSED])
async def test_refused_upserts_send_nothing(cap, spy, name, kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match=None if message is None else f"^{message}$"):
            await cap.upsert_node(**kwargs)
    assert spy.calls == []


async def test_relationship_upsert_and_deletes(cap, spy, store):
    for key in ("a", "b", "c"):
        await cap.upsert_node(node=Node(id=key, type="P", metadata={"name": key.upper()}))
    spy.calls.clear()
    with pytest.warns(DeprecationWarning):
        edge = await cap.upsert_relationship(None, "id", "a", "KNOWS", "id", "b", {"since": 2020})
    assert spy.calls == [(
        "query",
        "MATCH (a {id: $src}), (b {id: $dst})\nMERGE (a)-[r:KNOWS]->(b) SET r.since = $p_since"
        " RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id",
        {"src": "a", "dst": "b", "p_since": 2020})]
    assert (edge.type, edge.source_id, edge.target_id, edge.metadata) == ("KNOWS", "a", "b", {"since": 2020})
    again = await cap.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"since": 2021}))
    assert again.metadata == {"since": 2021}
    assert await count(store, "MATCH ()-[r:KNOWS]->() RETURN count(r)") == 1
    # a missing end: nothing merged
    assert await cap.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="nobody")) is None
    assert await count(store, "MATCH ()-[r]->() RETURN count(r)") == 1
    # deletes
    await cap.upsert_relationship(edge=Edge(type="LIKES", source_id="b", target_id="c"))
    spy.calls.clear()
    assert await cap.delete_relationship("", "B", "LIKES", "name", "C") is True
    assert spy.calls == [("query", "MATCH (a {name: $src})-[r:LIKES]->(b {name: $dst})\nDELETE r\n"
                          "RETURN count(*) AS deleted", {"src": "B", "dst": "C"})]
    assert await cap.delete_relationship("id", "b", "LIKES", "id", "c") is False
    assert await count(store) == 3
    assert await cap.delete_node("P", "id", "nobody") is False
    assert await cap.delete_node("P", "id", "a") is True
    assert spy.calls[-1] == ("query", "MATCH (n:P {id: $id}) DETACH DELETE n RETURN count(*) AS deleted", {"id": "a"})
    assert await count(store) == 2 and await count(store, "MATCH ()-[r]->() RETURN count(r)") == 0


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda cap: cap.upsert_relationship(None, "id", "a", "bad rel", "bad key", "b"), "Invalid property key: 'bad key'"),
        (lambda cap: cap.upsert_relationship(None, "id", "a", "bad rel", "id", "b"), "Invalid relationship: 'bad rel'"),
        (lambda cap: cap.delete_node(None, "id", "a"), "Invalid label: None"),
        (lambda cap: cap.delete_relationship("id", "a", "R", "x.y", "b"), "Invalid property key: 'x.y'"),
    ],
    ids=["target_key_first", "relation", "label_none", "delete_key"],
)
async def test_refused_names_in_relationships_and_deletes(cap, spy, call, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match=f"^{message}$"):
            await call(cap)
    assert spy.calls == []


async def test_keyword_names_pass_the_engine(cap):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got = await cap.upsert_node(None, "MATCH", "WHERE", "v", {"RETURN": 1, "count": 2})
        edge = await cap.upsert_relationship(None, "WHERE", "v", "DELETE", "WHERE", "v", {"IN": 3})
    assert got == Node(id="v", type="MATCH", metadata={"RETURN": 1, "count": 2})
    assert (edge.type, edge.metadata) == ("DELETE", {"IN": 3})
    nodes, rels = await cap.traverse_graph({"WHERE": "v"}, ["RETURN"], ["IN"], depth=1)
    assert nodes[0]["properties"] == {"RETURN": 1} and rels[0]["properties"] == {"IN": 3}


class Sneaky(int):
    """An int whose text form would end the client's parameter header early."""

    def __str__(self):
        return "5 CREATE (:Injected)"

    __repr__ = __str__


async def test_the_pinned_client_alone_is_injectable(store):
    # what the safe rendering guards against: the client writes str(value) into the header
    await store._graph.query("RETURN $p_v", params={"p_v": Sneaky(5)})
    assert await count(store, "MATCH (n:Injected) RETURN count(n)") == 1


@pytest.mark.parametrize(
    ("value", "stored"),
    [(Sneaky(7), 7), (True, True), ([Sneaky(1), "x"], [1, "x"]), ({"k": Sneaky(2)}, {"k": 2})],
    ids=["int_subclass", "bool", "list", "map"],
)
async def test_values_are_sent_as_their_plain_values(cap, store, value, stored):
    assert await cap.query("RETURN $v AS v", {"v": value}) == [{"v": stored}]
    if not isinstance(value, dict):  # maps are no property values
        got = await cap.upsert_node(node=Node(id="n", type="V", metadata={"v": value}))
        assert got.metadata == {"v": stored} and type(got.metadata["v"]) is type(stored)
    assert await count(store, "MATCH (n:Injected) RETURN count(n)") == 0


@pytest.mark.parametrize(
    "value",
    [math.nan, math.inf, -math.inf, object(), {1: "x"}, {"a`b": 1}, {"": 1}, [math.nan]],
    ids=["nan", "inf", "-inf", "object", "int_key", "backtick_key", "empty_key", "nested_nan"],
)
async def test_values_the_header_cannot_carry_are_refused(cap, spy, store, value):
    with pytest.raises(ValueError, match="^Cannot send parameter: "):
        await cap.upsert_node(node=Node(id="n", type="V", metadata={"v": value}))
    with pytest.raises(ValueError, match="^Cannot send parameter: "):
        await cap.retrieve("RETURN $v", {"v": value})
    assert spy.calls == [] and await count(store) == 0


async def test_parameter_names_must_be_identifiers(cap, spy):
    with pytest.raises(ValueError, match="^Invalid parameter name: 'x=1 CREATE'$"):
        await cap.query("RETURN 1", {"x=1 CREATE": 1})
    assert spy.calls == []
