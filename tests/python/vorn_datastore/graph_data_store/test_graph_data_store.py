"""The graph data-store interface: abstract operations, record conversion and
the resolution of the older upsert arguments."""

import inspect
import warnings

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

OPERATIONS = ["upsert_node", "upsert_relationship", "delete_node", "delete_relationship", "query",
              "traverse_graph", "close"]
NODE_MESSAGE = ("Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as "
                "positional arguments.")
EDGE_MESSAGE = ("Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', "
                "'node_target_key', and 'node_target_value' as positional arguments.")


class RecordingStore(BaseGraphDataStore):
    """Resolves its upsert arguments as every store does and records the values."""

    def __init__(self):
        self.written = []

    async def upsert_node(self, label=None, identifier_key=None, identifier_value=None, properties=None, *,
                          node=None):
        self.written.append(self._resolve_upsert_node_args(label, identifier_key, identifier_value, properties, node))

    async def upsert_relationship(self, node_source_key=None, node_source_value=None, relation=None,
                                  node_target_key=None, node_target_value=None, properties=None, *, edge=None):
        self.written.append(self._resolve_upsert_relationship_args(
            node_source_key, node_source_value, relation, node_target_key, node_target_value, properties, edge))

    async def delete_node(self, label, identifier_key, identifier_value):
        return await super().delete_node(label, identifier_key, identifier_value)

    async def delete_relationship(self, node_source_key, node_source_value, relation, node_target_key,
                                  node_target_value):
        return False

    async def query(self, query, parameters=None):
        return []

    async def traverse_graph(self, node_properties, extracted_node_properties=None,
                             extracted_relationship_properties=None, depth=3):
        return [], []

    async def close(self):
        return None


def test_members_and_signatures():
    assert BaseGraphDataStore.__abstractmethods__ == frozenset(OPERATIONS)
    with pytest.raises(TypeError):
        BaseGraphDataStore()
    node = inspect.signature(BaseGraphDataStore.upsert_node).parameters["node"]
    edge = inspect.signature(BaseGraphDataStore.upsert_relationship).parameters["edge"]
    assert node.kind is edge.kind is inspect.Parameter.KEYWORD_ONLY
    assert inspect.signature(BaseGraphDataStore.traverse_graph).parameters["depth"].default == 3


@pytest.mark.parametrize("missing", OPERATIONS)
def test_every_operation_is_required(missing):
    namespace = {name: getattr(RecordingStore, name) for name in OPERATIONS if name != missing}
    cls = type("Partial", (BaseGraphDataStore,), namespace)
    with pytest.raises(TypeError, match=missing):
        cls()


async def test_base_bodies_raise_without_message():
    with pytest.raises(NotImplementedError) as info:
        await RecordingStore().delete_node("L", "id", "1")
    assert str(info.value) == ""


async def test_record_forms_win_without_warning():
    store = RecordingStore()
    metadata = {"id": "shadow", "name": "Ada"}
    node = Node(id="n1", type="Person", metadata=metadata)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        await store.upsert_node("Other", "key", "value", node=node)
        await store.upsert_node(node=Node(id="n2", type="Person", metadata={}))
        await store.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"w": 1}))
        await store.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b"))
    assert store.written == [
        ("Person", "id", "n1", {"id": "shadow", "name": "Ada"}),
        ("Person", "id", "n2", None),
        ("id", "a", "KNOWS", "id", "b", {"w": 1}),
        ("id", "a", "KNOWS", "id", "b", None),
    ]
    store.written[0][3]["name"] = "changed"
    assert node.metadata == metadata and metadata["name"] == "Ada"


@pytest.mark.parametrize("call, written", [
    (lambda s: s.upsert_node("Person", "name", "Ada"), ("Person", "name", "Ada", None)),
    (lambda s: s.upsert_node(label="", identifier_key="name", identifier_value=0, properties={}),
     ("", "name", 0, {})),
    (lambda s: s.upsert_relationship("name", "Ada", "KNOWS", "name", "Bob"),
     ("name", "Ada", "KNOWS", "name", "Bob", None)),
])
async def test_older_arguments_warn_once_at_the_caller(call, written):
    store = RecordingStore()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # a socket an earlier test left open, finalised by a collection in here, is not this call's warning
        warnings.simplefilter("ignore", ResourceWarning)
        await call(store)
    assert store.written == [written]
    assert len(caught) == 1 and caught[0].category is DeprecationWarning
    assert caught[0].filename == __file__
    message = str(caught[0].message)
    assert message.startswith("Calling upsert_") and "await store.upsert_" in message


@pytest.mark.parametrize("call, message", [
    (lambda s: s.upsert_node(), NODE_MESSAGE),
    (lambda s: s.upsert_node("Person", "name"), NODE_MESSAGE),
    (lambda s: s.upsert_relationship("name", "Ada", None, "name", "Bob"), EDGE_MESSAGE),
])
async def test_incomplete_older_arguments_are_refused_without_warning(call, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            await call(RecordingStore())
    assert str(info.value) == message


def test_conversions_are_the_base_class_own():
    class Odd(RecordingStore):
        @staticmethod
        def _node_to_legacy_params(node):
            return ("odd",)

    node = Node(id="n", type="T")
    assert Odd._resolve_upsert_node_args(None, None, None, None, node) == ("T", "id", "n", None)
    assert BaseGraphDataStore._edge_to_legacy_params(Edge(type="R", source_id="s", target_id="t")) == (
        "id", "s", "R", "id", "t", None)
