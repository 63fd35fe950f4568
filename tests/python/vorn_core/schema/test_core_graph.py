"""Node and Edge: defaults, validation and use as field types."""

import uuid

import pydantic
import pytest

from vorn_core import schema
from vorn_core.schema.graph import Edge, Node


def test_exported_from_package():
    assert schema.Node is Node and schema.Edge is Edge
    assert schema.__all__ == ["Chunk", "Edge", "Node"]


def test_node_fields_and_defaults():
    node = Node(id="n1", type="Person", metadata={"name": "Ada"})
    assert (node.id, node.type, node.metadata) == ("n1", "Person", {"name": "Ada"})
    made = Node(type="Person")
    assert uuid.UUID(made.id) and made.metadata == {}
    assert Node(type="P", metadata=None).metadata == {}
    assert Node(type="P").id != made.id


def test_edge_fields_and_defaults():
    edge = Edge(type="KNOWS", source_id="a", target_id="b", metadata={"since": 2020})
    assert (edge.type, edge.source_id, edge.target_id, edge.metadata) == ("KNOWS", "a", "b", {"since": 2020})
    assert uuid.UUID(edge.id)
    assert Edge(type="R", source_id="a", target_id="b").metadata == {}


@pytest.mark.parametrize(
    "cls, kwargs, field",
    [
        (Node, {}, "type"),
        (Node, {"type": 3}, "type"),
        (Edge, {"type": "R", "source_id": "a"}, "target_id"),
        (Edge, {"type": "R", "source_id": "a", "target_id": "b", "metadata": "x"}, "metadata"),
    ],
)
def test_invalid_values_fail_validation(cls, kwargs, field):
    with pytest.raises(pydantic.ValidationError) as info:
        cls(**kwargs)
    assert info.value.errors()[0]["loc"][0] == field


def test_usable_as_field_types():
    class Triple(pydantic.BaseModel):
        source: Node
        relationship: Edge

    triple = Triple(source={"type": "A"}, relationship=Edge(type="R", source_id="a", target_id="b"))
    assert isinstance(triple.source, Node) and triple.source.type == "A"
    with pytest.raises(pydantic.ValidationError):
        Triple(source="not a node", relationship=triple.relationship)
    with pytest.raises(pydantic.ValidationError):
        Triple(source=triple.source, relationship=triple.source)
