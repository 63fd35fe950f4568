"""The agentic graph contract and its direction, position and triplet types."""

import pytest
from pydantic import ValidationError

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.core.capabilities.agentic_graph_capability import (
    BaseAgenticGraphCapability,
    RelationshipDirection,
    SearchPosition,
    Triplet,
)

OPERATIONS = [
    "get_neighborhood", "search_node", "search_relationship", "search_rel_of_node", "search_target_of_rel",
    "search_autocomplete", "search_constrained",
]


def test_enumerations():
    assert [m.value for m in RelationshipDirection] == ["outgoing", "incoming", "both"]
    assert [m.value for m in SearchPosition] == ["source", "relationship", "target"]
    assert RelationshipDirection.BOTH == "both" and isinstance(RelationshipDirection.BOTH, str)
    assert RelationshipDirection("incoming") is RelationshipDirection.INCOMING
    with pytest.raises(ValueError):
        RelationshipDirection("sideways")


def test_triplet():
    s, t = Node(id="a", type="P"), Node(id="b", type="P")
    r = Edge(type="KNOWS", source_id="a", target_id="b")
    triplet = Triplet(source=s, relationship=r, target=t)
    assert (triplet.source, triplet.relationship, triplet.target) == (s, r, t)
    assert list(Triplet.model_fields) == ["source", "relationship", "target"]
    assert Triplet(source={"id": "a", "type": "P"}, relationship=r.model_dump(), target=t).source == s
    with pytest.raises(ValidationError):
        Triplet(source=s, relationship=r)
    with pytest.raises(ValidationError):
        Triplet(source=s, relationship=s, target=t)


class Explorer(BaseAgenticGraphCapability):
    """A tiny implementation over fixed data."""

    nodes = [Node(id=f"n{i}", type="P", metadata={"name": f"Node {i}"}) for i in range(15)]

    async def get_neighborhood(self, node_id=None, relationship_type=None, target_node_id=None, limit=10):
        if node_id is None and relationship_type is None and target_node_id is None:
            raise ValueError("give at least one constraint")
        return []

    async def search_node(self, query, node_label=None, limit=10):
        return [n for n in self.nodes if query.lower() in n.metadata["name"].lower()][:limit]

    async def search_relationship(self, query, node_label=None, limit=10):
        return []

    async def search_rel_of_node(self, query, node_id, direction=RelationshipDirection.BOTH, limit=10):
        return [direction]

    async def search_target_of_rel(self, query, relationship_type, source_node_id=None, limit=10):
        return await super().search_target_of_rel(query, relationship_type, source_node_id, limit)

    async def search_autocomplete(self, query, query_pattern, search_var, limit=10):
        return []

    async def search_constrained(self, query, position, source_node_id=None, relationship_type=None,
                                 target_node_id=None, limit=10):
        if position == SearchPosition.RELATIONSHIP:
            return [Triplet(source=self.nodes[0], relationship=Edge(type="R", source_id="n0", target_id="n1"),
                            target=self.nodes[1])]
        return self.nodes[:1]


async def test_implementation_and_defaults():
    explorer = Explorer()
    assert len(await explorer.search_node("node")) == 10
    assert await explorer.search_rel_of_node("x", "n1") == ["both"]
    with pytest.raises(ValueError):
        await explorer.get_neighborhood()
    assert isinstance((await explorer.search_constrained("x", SearchPosition.RELATIONSHIP))[0], Triplet)
    assert isinstance((await explorer.search_constrained("x", "source"))[0], Node)
    with pytest.raises(NotImplementedError) as info:
        await explorer.search_target_of_rel("x", "R")
    assert str(info.value) == ""


@pytest.mark.parametrize("missing", OPERATIONS)
def test_every_operation_is_required(missing):
    assert BaseAgenticGraphCapability.__abstractmethods__ == frozenset(OPERATIONS)
    namespace = {name: getattr(Explorer, name) for name in OPERATIONS if name != missing}
    cls = type("Six", (BaseAgenticGraphCapability,), namespace)
    with pytest.raises(TypeError):
        cls()
