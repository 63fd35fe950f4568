"""The exploration types of the graph data stores: the same objects as the
capability family's, so values and isinstance checks hold across both."""

import pytest
from pydantic import ValidationError

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.core.capabilities import agentic_graph_capability as capability_side
from vorn_datastore.graph_data_store.schema import RelationshipDirection, SearchPosition, Triplet


def test_same_objects_as_the_capability_family():
    assert RelationshipDirection is capability_side.RelationshipDirection
    assert SearchPosition is capability_side.SearchPosition
    assert Triplet is capability_side.Triplet


@pytest.mark.parametrize("enum, values", [
    (RelationshipDirection, ["outgoing", "incoming", "both"]),
    (SearchPosition, ["source", "relationship", "target"]),
])
def test_members_values_and_exact_lookup(enum, values):
    assert [m.value for m in enum] == values
    for member, value in zip(enum, values):
        assert enum(value) is member and member == value and str(member) == value
    for wrong in [values[-1].upper(), values[0].capitalize(), "sideways"]:
        with pytest.raises(ValueError):
            enum(wrong)
    assert SearchPosition.RELATIONSHIP == "relationship" and "relationship" in Triplet.model_fields


def test_triplet_fields():
    s, t = Node(id="a", type="P"), Node(id="b", type="P")
    elsewhere = Edge(type="R", source_id="x", target_id="y")
    triplet = Triplet(source=s, relationship=elsewhere, target=t)
    assert triplet.relationship is elsewhere or triplet.relationship == elsewhere
    assert set(triplet.model_dump()) == {"source", "relationship", "target"}
    with pytest.raises(ValidationError) as info:
        Triplet(source=s, relationship=elsewhere)
    assert "target" in str(info.value)
