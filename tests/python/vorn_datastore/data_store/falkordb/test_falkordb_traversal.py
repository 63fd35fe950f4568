"""Traversal of the FalkorDB capability: the checks in their order, the
statement and its parameters, the folding of flat rows, and walks on the
engine (start node only via a cycle, stored direction, selections)."""

import pytest

from vorn_datastore.data_store.falkordb import FalkorDBGraphCapability as Cap

STATEMENT = """MATCH (start)
WHERE start.name = $name AND start.age = $age
MATCH path = (start)-[*1..2]-(n)
UNWIND relationships(path) AS r
RETURN
    id(n) AS node_id,
    labels(n) AS labels,
    { name: n.name, age: n.age } AS node_props,
    id(r) AS rel_id,
    type(r) AS rel_type,
    id(startNode(r)) AS start_node,
    id(endNode(r)) AS end_node,
    properties(r) AS rel_props"""


def test_builders():
    where, params = Cap._build_where_clause_and_params({"name": "A", "age": 3})
    assert (where, params) == ("start.name = $name AND start.age = $age", {"name": "A", "age": 3})
    assert Cap._build_properties_selection(["name", "age"], []) == ("{ name: n.name, age: n.age }", "properties(r)")
    assert Cap._build_properties_selection(None, ["w"]) == ("properties(n)", "{ w: r.w }")
    assert Cap._build_traverse_cypher_query(where, "{ name: n.name, age: n.age }", "properties(r)", 2) == STATEMENT


def test_folding_first_row_wins_and_defaults_only_for_missing_keys():
    rows = [
        {"node_id": 1, "labels": ["A"], "node_props": {"v": 1}, "rel_id": 10, "rel_type": "R", "start_node": 0,
         "end_node": 1, "rel_props": {"w": 1}},
        {"node_id": 1, "labels": ["B"], "node_props": {"v": 2}, "rel_id": 10, "rel_type": "S"},
        {"node_id": 2, "rel_id": 11},
        {"node_id": None, "labels": None, "rel_id": None},
        {"node_id": 3, "labels": None, "node_props": None, "rel_id": 12, "rel_props": None},
        {},
    ]
    nodes, rels = Cap._process_and_deduplicate_results(rows)
    assert nodes == [
        {"id": 1, "labels": ["A"], "properties": {"v": 1}},
        {"id": 2, "labels": [], "properties": {}},
        {"id": 3, "labels": None, "properties": None},
    ]
    assert rels == [
        {"id": 10, "type": "R", "start_node": 0, "end_node": 1, "properties": {"w": 1}},
        {"id": 11, "type": None, "start_node": None, "end_node": None, "properties": {}},
        {"id": 12, "type": None, "start_node": None, "end_node": None, "properties": None},
    ]
    assert Cap._process_and_deduplicate_results([]) == ([], [])


CHECKS = [
    (dict(node_properties={}, depth=0), "node_properties cannot be empty"),
    (dict(node_properties={"a": 1}, depth=0), "depth must be at least 1"),
    (dict(node_properties={"a": 1}, depth=-2), "depth must be at least 1"),
    (dict(node_properties={"bad key": 1}, extracted_node_properties=["x y"]), "Invalid property key: 'bad key'"),
    (dict(node_properties={"a": 1}, extracted_node_properties=["ok", "x y"]), "Invalid property key: 'x y'"),
    (dict(node_properties={"a": 1}, extracted_relationship_properties=["1w"]), "Invalid property key: '1w'"),
]


@pytest.mark.parametrize(("kwargs", "message"), CHECKS, ids=[m for _, m in CHECKS])
async def test_checks_in_order_send_nothing(kwargs, message):
    class Never:
        async def query(self, *a, **k):
            raise AssertionError("sent")

    with pytest.raises(ValueError, match=f"^{message}$"):
        await Cap(Never(), "g").traverse_graph(**kwargs)


# --- on the engine --------------------------------------------------------------------


@pytest.fixture
async def triangle(store):
    """a -> b -> c -> a (a cycle), c -> d, and e alone; node ids by name."""
    await store._graph.query(
        "CREATE (a:P {name: 'a', age: 1})-[:R {w: 1}]->(b:P {name: 'b', age: 2})-[:R {w: 2}]->(c:Q {name: 'c', age: 3}),"
        " (c)-[:R {w: 3}]->(a), (c)-[:S {w: 4}]->(d:P {name: 'd', age: 4}), (e:P {name: 'e'})")
    rows = (await store._graph.ro_query("MATCH (n) RETURN n.name, id(n)")).result_set
    return dict(rows)


@pytest.mark.engine("falkordb")
async def test_walks_on_the_engine(cap, spy, triangle):
    nodes, rels = await cap.traverse_graph({"name": "d"}, depth=1)
    assert spy.calls[0][0] == "query" and spy.calls[0][2] == {"name": "d"} and "'d'" not in spy.calls[0][1]
    assert [n["id"] for n in nodes] == [triangle["c"]] and nodes[0]["labels"] == ["Q"]
    assert nodes[0]["properties"] == {"name": "c", "age": 3}
    # crossed against its direction, the relationship keeps its stored ends
    assert rels == [{"id": rels[0]["id"], "type": "S", "start_node": triangle["c"], "end_node": triangle["d"],
                     "properties": {"w": 4}}]

    # the start node comes back only along the cycle, each node and relationship once
    nodes, rels = await cap.traverse_graph({"name": "a"}, ["name"], ["w"], depth=3)
    assert sorted(n["properties"]["name"] for n in nodes) == ["a", "b", "c", "d"]
    assert len({n["id"] for n in nodes}) == len(nodes) and all(set(n["properties"]) == {"name"} for n in nodes)
    assert sorted(r["properties"]["w"] for r in rels) == [1, 2, 3, 4]
    assert await cap.traverse_graph({"name": "e"}) == ([], [])
    assert await cap.traverse_graph({"name": "nobody"}, depth=5) == ([], [])


@pytest.mark.engine("falkordb")
async def test_two_start_nodes_merge_and_depth_one(cap, triangle):
    nodes, rels = await cap.traverse_graph({"age": 2}, depth=1)
    assert sorted(n["properties"]["name"] for n in nodes) == ["a", "c"] and len(rels) == 2
    await cap.query("MATCH (n {name: 'd'}) SET n.age = 2")
    nodes, _ = await cap.traverse_graph({"age": 2}, extracted_node_properties=[], depth=1)
    assert sorted(n["properties"]["name"] for n in nodes) == ["a", "c"]  # c reached from b and from d, listed once
