"""The Neo4j and FalkorDB graph families on their engines against caller
values that answer a second read differently (the statement is written from
the one copy that was checked), integers FalkorDB would clamp, and what the
capabilities let a subclass replace."""

import pytest

from graph_hostile import FlippingDict, FlippingList
from vorn_core.schema.graph import Edge, Node
from vorn_datastore.data_store.falkordb import FalkorDBDataStore, FalkorDBGraphCapability
from vorn_datastore.data_store.neo4j import Neo4jGraphCapability
from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore

# checked as "name", written (before the mend) as a clause that removes the start node
HOSTILE_KEY = "name IS NOT NULL DETACH DELETE start WITH start MATCH (start) WHERE start.name"
# the engine marks put each case in its engine's load group
FAMILIES = [pytest.param("neo4j", marks=pytest.mark.engine("neo4j")),
            pytest.param("falkordb", marks=pytest.mark.engine("falkordb"))]


@pytest.fixture
async def neo4j_store(neo4j_driver, neo4j_info):
    made = Neo4jGraphDataStore(neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"])
    yield made
    await made.close()


@pytest.fixture
async def falkordb_store(request, falkordb_info, falkordb_client):
    made = FalkorDBGraphDataStore(falkordb_info["host"], falkordb_info["port"], "h_" + request.node.name[-50:],
                                  password=falkordb_info["password"])
    yield made
    await made.close()


@pytest.fixture(params=FAMILIES)
def graph_engine(request):
    """The family and its engine's facts (the engine fixture is made here, in
    the fixture's own context, so that it cleans up after the test)."""
    request.getfixturevalue("neo4j_driver" if request.param == "neo4j" else "falkordb_client")
    return request.param, request.getfixturevalue(f"{request.param}_info")


@pytest.fixture
async def store(request, graph_engine):
    family, info = graph_engine
    if family == "neo4j":
        made = Neo4jGraphDataStore(info["uri"], info["user"], info["password"])
    else:
        made = FalkorDBGraphDataStore(info["host"], info["port"], "h_" + request.node.name[-50:],
                                      password=info["password"])
    yield made
    await made.close()


async def seed(store):
    await store.query("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P {name: 'b'}), (:P {name: 'c'})")


async def names(store):
    rows = await store.query("MATCH (n:P) RETURN n.name AS name")
    return sorted(r["name"] for r in rows)


async def test_traversal_writes_the_copy_it_checked(store):
    await seed(store)
    start = FlippingDict({"name": "a"}, {HOSTILE_KEY: "a"})
    selected = FlippingList(["name"], ["name, 1 AS x"])
    nodes, relationships = await store.traverse_graph(start, selected, None, 1)
    assert "b" in {n["properties"].get("name") for n in nodes}
    assert all(set(n["properties"]) <= {"name"} for n in nodes)
    assert [r["type"] for r in relationships] == ["R"]
    assert await names(store) == ["a", "b", "c"]


async def test_the_capability_traversal_writes_the_copy_it_checked(neo4j_driver):
    graph = Neo4jGraphCapability(neo4j_driver)
    await graph.query("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})")
    nodes, _ = await graph.traverse_graph(FlippingDict({"name": "a"}, {HOSTILE_KEY: "a"}), depth=1)
    assert sorted(n["properties"]["name"] for n in nodes) == ["a", "b"]


async def test_a_replaced_add_if_unseen_folds_the_rows(neo4j_driver):
    class Counting(Neo4jGraphCapability):
        offered = []

        @staticmethod
        def _add_if_unseen(item, seen, collection):
            Counting.offered.append(item["id"])
            Neo4jGraphCapability._add_if_unseen(item, seen, collection)

    graph = Counting(neo4j_driver)
    await graph.query("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})")
    nodes, relationships = await graph.traverse_graph({"name": "a"}, depth=1)
    assert len(nodes) == 2 and len(relationships) == 1
    assert sorted(Counting.offered) == sorted([n["id"] for n in nodes] + [r["id"] for r in relationships])


async def test_returned_identifiers_are_text(store):
    node = await store.upsert_node(node=Node(id="x1", type="P", metadata={"id": 7, "name": "n"}))
    assert (node.id, node.metadata) == ("7", {"name": "n"})
    with pytest.warns(DeprecationWarning):
        await store.upsert_node("P", "id", 8)
        edge = await store.upsert_relationship("id", 7, "R", "id", 8, {"w": 1})
    assert (edge.source_id, edge.target_id) == ("7", "8")


@pytest.mark.parametrize("big", [2**63, -(2**63) - 1, 2**64, 2**100])
async def test_falkordb_refuses_integers_beyond_64_bits(falkordb_store, big):
    with pytest.raises(ValueError, match="Cannot send parameter: an integer must lie in the signed 64-bit range"):
        await falkordb_store.upsert_node(node=Node(id="a", type="P", metadata={"x": big}))
    with pytest.raises(ValueError, match="signed 64-bit range"):
        await falkordb_store.query("MATCH (n) WHERE n.x = $x RETURN n", {"x": big})
    assert await names(falkordb_store) == []
    stored = await falkordb_store.upsert_node(node=Node(id="a", type="P", metadata={"x": 2**63 - 1}))
    assert stored.metadata["x"] == 2**63 - 1


async def test_falkordb_graph_hook_takes_its_arguments_by_position(falkordb_info, falkordb_client):
    store = FalkorDBDataStore(falkordb_info["host"], falkordb_info["port"], "positional",
                              password=falkordb_info["password"])
    try:
        made = store._initialize_graph_capabilities(store._graph, "positional", other=1)
        assert isinstance(made, FalkorDBGraphCapability) and made.graph_name == "positional"
        with pytest.raises(TypeError):
            store._initialize_graph_capabilities(store._graph)
    finally:
        await store.close()


async def test_the_capability_records_have_text_ids(neo4j_driver):
    graph = Neo4jGraphCapability(neo4j_driver)
    assert (await graph.upsert_node(node=Node(id="x1", type="P", metadata={"id": 7}))).id == "7"
    assert (await graph.upsert_node(node=Node(id="x2", type="P", metadata={"id": 8}))).id == "8"
    edge = await graph.upsert_relationship(node_source_key="id", node_source_value=7, relation="R",
                                           node_target_key="id", node_target_value=8)
    assert isinstance(edge, Edge) and (edge.source_id, edge.target_id) == ("7", "8")
