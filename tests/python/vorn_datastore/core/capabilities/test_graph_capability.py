"""The graph capability contract: record and legacy-argument resolution, the
deprecation warning, abstractness and the base agent property."""

import warnings

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability

G = BaseGraphCapability
NODE_MESSAGE = (
    "Calling upsert_node with positional string arguments is deprecated. Pass a Node object via the 'node' keyword "
    "argument instead, e.g.: await capability.upsert_node(node=Node(type=label, metadata={...})). The legacy "
    "interface will be removed in a future version."
)
EDGE_MESSAGE = (
    "Calling upsert_relationship with positional string arguments is deprecated. Pass an Edge object via the "
    "'edge' keyword argument instead, e.g.: await capability.upsert_relationship(edge=Edge(type=relation, "
    "source_id=..., target_id=..., metadata={...})). The legacy interface will be removed in a future version."
)


class MemoryGraph(BaseGraphCapability):
    def __init__(self):
        self.nodes = {}

    async def upsert_node(self, node=None, label=None, identifier_key=None, identifier_value=None, properties=None):
        label, key, value, props = self._resolve_upsert_node_args(
            label=label, identifier_key=identifier_key, identifier_value=identifier_value, properties=properties,
            node=node,
        )
        self.nodes[(label, key, value)] = props
        return Node(id=value, type=label, metadata=props)

    async def upsert_relationship(self, edge=None, node_source_key=None, node_source_value=None, relation=None,
                                  node_target_key=None, node_target_value=None, properties=None):
        return self._resolve_upsert_relationship_args(
            node_source_key=node_source_key, node_source_value=node_source_value, relation=relation,
            node_target_key=node_target_key, node_target_value=node_target_value, properties=properties, edge=edge,
        )

    async def retrieve(self, query, parameters=None):
        return []

    async def query(self, query, parameters=None):
        return await super().query(query, parameters)

    async def delete_node(self, label, identifier_key, identifier_value):
        return None

    async def delete_nodes(self, properties, label=None):
        return 0

    async def delete_relationship(self, node_source_key, node_source_value, relation, node_target_key,
                                  node_target_value):
        return None


@pytest.mark.parametrize("metadata,expected", [({}, None), ({"a": 1}, {"a": 1})])
def test_record_conversion(metadata, expected):
    node = Node(id="n1", type="Person", metadata=metadata)
    assert G._node_to_legacy_params(node) == ("Person", "id", "n1", expected)
    edge = Edge(type="KNOWS", source_id="s", target_id="s", metadata=metadata)
    assert G._edge_to_legacy_params(edge) == ("id", "s", "KNOWS", "id", "s", expected)


def test_properties_are_a_copy():
    node = Node(type="P", metadata={"a": 1})
    props = G._node_to_legacy_params(node)[3]
    props["b"] = 2
    assert node.metadata == {"a": 1}
    edge = Edge(type="R", source_id="a", target_id="b", metadata={"w": 1})
    G._edge_to_legacy_params(edge)[5]["x"] = 0
    assert edge.metadata == {"w": 1}


def test_record_wins_without_warning():
    node, edge = Node(id="n", type="P"), Edge(type="R", source_id="a", target_id="b")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert G._resolve_upsert_node_args("L", None, None, {"x": 1}, node) == ("P", "id", "n", None)
        assert G._resolve_upsert_node_args("L", "k", "v", None, node) == ("P", "id", "n", None)
        assert G._resolve_upsert_relationship_args(None, None, "X", None, None, None, edge) == (
            "id", "a", "R", "id", "b", None)


async def test_legacy_node_arguments_warn_at_the_caller():
    graph = MemoryGraph()
    with pytest.warns(DeprecationWarning) as record:
        node = await graph.upsert_node(label="", identifier_key="k", identifier_value="v")
    assert [str(w.message) for w in record] == [NODE_MESSAGE]
    assert record[0].filename == __file__
    assert graph.nodes == {("", "k", "v"): None} and node.type == ""


async def test_legacy_relationship_arguments_warn_once():
    graph = MemoryGraph()
    with pytest.warns(DeprecationWarning) as record:
        params = await graph.upsert_relationship(node_source_key="k", node_source_value="a", relation="R",
                                                 node_target_key="k", node_target_value="b", properties={"w": 1})
    assert params == ("k", "a", "R", "k", "b", {"w": 1})
    assert [str(w.message) for w in record] == [EDGE_MESSAGE]
    assert record[0].filename == __file__


@pytest.mark.parametrize(
    "args",
    [(None, "k", "v", None, None), ("L", None, "v", None, None), ("L", "k", None, {"a": 1}, None)],
)
def test_incomplete_node_arguments(args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            G._resolve_upsert_node_args(*args)
    assert str(info.value) == (
        "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as positional "
        "arguments.")


def test_incomplete_relationship_arguments():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            G._resolve_upsert_relationship_args("k", "a", None, "k", "b", None, None)
    assert str(info.value) == (
        "Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', "
        "'node_target_key', and 'node_target_value' as positional arguments.")


async def test_abstract_and_agent():
    with pytest.raises(TypeError):
        BaseGraphCapability()

    graph = MemoryGraph()
    for _ in range(2):
        with pytest.raises(NotImplementedError, match=r"^This datastore does not support agentic capability\.$"):
            graph.agent
    with pytest.raises(NotImplementedError) as info:
        await graph.query("MATCH (n) RETURN n")
    assert str(info.value) == ""

    class NoDeleteNodes(BaseGraphCapability):
        async def upsert_node(self, node=None, label=None, identifier_key=None, identifier_value=None,
                              properties=None): ...
        async def upsert_relationship(self, *a): ...
        async def retrieve(self, query, parameters=None): ...
        async def query(self, query, parameters=None): ...
        async def delete_node(self, label, identifier_key, identifier_value): ...
        async def delete_relationship(self, *a): ...

    with pytest.raises(TypeError):
        NoDeleteNodes()
