"""The graph data-store contract: one class of behaviour that every
store-per-engine graph store runs (Neo4j and FalkorDB on the project's
engines, NebulaGraph through its recording pool over an in-memory model of a
space, tests/python/contract/graph_engine_model.py), so a behaviour that drifts
in one store shows."""

import pytest

from graph_engine_model import ModelPool
from nebula_fake import recording
from vorn_core.schema.graph import Edge, Node
from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore
from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore


class Neo4jAdapter:
    refusal = "CypherSyntaxError"
    # the properties go as one parameter map: a key is never statement text
    keys_in_text = False

    def __init__(self, request):
        request.getfixturevalue("neo4j_driver")
        info = request.getfixturevalue("neo4j_info")
        self.store = Neo4jGraphDataStore(info["uri"], info["user"], info["password"])

    async def count(self, label):
        rows = await self.store.query(f"MATCH (n:{label}) RETURN count(n) AS c")
        return rows[0]["c"]

    async def close(self):
        await self.store.close()


class FalkorDBAdapter:
    refusal = "FalkorDB query failed"
    keys_in_text = True

    def __init__(self, request):
        request.getfixturevalue("falkordb_client")
        info = request.getfixturevalue("falkordb_info")
        self.store = FalkorDBGraphDataStore(info["host"], info["port"], "contract_" + request.node.name[-40:],
                                            password=info["password"])

    async def count(self, label):
        rows = await self.store.query(f"MATCH (n:{label}) RETURN count(n) AS c")
        return rows[0]["c"]

    async def close(self):
        await self.store.close()


class NebulaAdapter:
    refusal = "Nebula query failed"
    keys_in_text = True

    def __init__(self, request):
        self.store, self.pool = recording(NebulaGraphDataStore)
        self.store.connection_pool = self.pool = ModelPool()

    async def count(self, label):
        return sum(1 for tags in self.pool.vertices.values() if label in tags)

    async def close(self):
        pass  # the model pool holds no connection


ADAPTERS = {"neo4j": Neo4jAdapter, "falkordb": FalkorDBAdapter, "nebula": NebulaAdapter}


# the engine marks put each engine's cases in that engine's load group; the
# adapter is made in a plain fixture, where the engine fixtures can be asked for
@pytest.fixture(params=[pytest.param("neo4j", marks=pytest.mark.engine("neo4j")),
                        pytest.param("falkordb", marks=pytest.mark.engine("falkordb")), "nebula"])
def adapted(request):
    return ADAPTERS[request.param](request)


@pytest.fixture
async def graph(adapted):
    yield adapted
    await adapted.close()


class TestGraphStoreContract:
    async def test_upsert_node_returns_the_stored_node_with_a_text_id(self, graph):
        # the identifier property holds a number: the write is committed and the
        # record says so, its id as text
        got = await graph.store.upsert_node(node=Node(id="x1", type="P", metadata={"id": 7, "name": "Ann"}))
        assert isinstance(got, Node)
        assert (got.id, got.type, got.metadata) == ("7", "P", {"name": "Ann"})
        assert await graph.count("P") == 1
        again = await graph.store.upsert_node(node=Node(id="x2", type="P", metadata={"name": "Bo"}))
        assert (again.id, again.metadata) == ("x2", {"name": "Bo"})
        assert await graph.count("P") == 2

    async def test_upsert_relationship_links_the_stored_nodes(self, graph):
        for name in ("a", "b"):
            await graph.store.upsert_node(node=Node(id=name, type="P", metadata={"name": name}))
        got = await graph.store.upsert_relationship(
            edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"since": 2020}))
        assert isinstance(got, Edge)
        assert (got.type, got.source_id, got.target_id, got.metadata) == ("KNOWS", "a", "b", {"since": 2020})

    async def test_traverse_reaches_the_neighbour_over_the_relationship(self, graph):
        for name in ("a", "b", "c"):
            await graph.store.upsert_node(node=Node(id=name, type="P", metadata={"name": name}))
        await graph.store.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b",
                                                        metadata={"w": 1}))
        nodes, relationships = await graph.store.traverse_graph({"name": "a"}, depth=1)
        names = {n["properties"].get("name") for n in nodes}
        assert "b" in names and "c" not in names
        assert [r["type"] for r in relationships] == ["KNOWS"]
        _, alone = await graph.store.traverse_graph({"name": "c"}, depth=1)
        assert alone == []

    async def test_delete_node_reports_whether_it_deleted(self, graph):
        await graph.store.upsert_node(node=Node(id="d1", type="P", metadata={"name": "d"}))
        assert await graph.store.delete_node("P", "id", "d1") is True
        assert await graph.count("P") == 0
        assert await graph.store.delete_node("P", "id", "d1") is False

    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda s: s.upsert_node(node=Node(id="a", type="Bad Label")), "Invalid"),
            (lambda s: s.traverse_graph({}), "node_properties cannot be empty"),
            (lambda s: s.traverse_graph({"x y": 1}), "Invalid property key"),
        ],
        ids=["label", "empty_start", "start_key"],
    )
    async def test_bad_names_are_refused_before_sending(self, graph, call, message):
        with pytest.raises(ValueError, match=message):
            await call(graph.store)
        assert await graph.count("P") == 0

    async def test_a_property_key_outside_the_name_rule(self, graph):
        # written into the statement text it is refused before sending; sent in
        # a parameter map it is stored as given
        writing = graph.store.upsert_node(node=Node(id="a", type="P", metadata={"a-b": 1}))
        if graph.keys_in_text:
            with pytest.raises(ValueError, match="Invalid property key"):
                await writing
            assert await graph.count("P") == 0
        else:
            assert (await writing).metadata == {"a-b": 1}
            assert await graph.count("P") == 1

    async def test_a_statement_the_engine_refuses_raises(self, graph):
        with pytest.raises(Exception) as err:
            await graph.store.query("THIS IS NOT A STATEMENT")
        assert graph.refusal in f"{type(err.value).__name__}: {err.value}"
