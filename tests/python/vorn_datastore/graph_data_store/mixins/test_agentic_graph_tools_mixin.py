"""The agentic exploration interface of the graph data stores."""

import inspect

import pytest

from vorn_datastore.graph_data_store.mixins import AgenticGraphToolsMixin
from vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin import AgenticGraphToolsMixin as Defined
from vorn_datastore.graph_data_store.schema import RelationshipDirection

OPERATIONS = ["read_only_query", "get_neighborhood", "search_node", "search_relationship", "search_rel_of_node",
              "search_target_of_rel", "search_autocomplete", "search_constrained"]


async def _stub(self, *args, **kwargs):
    return [args, kwargs]


def test_export_and_defaults():
    assert AgenticGraphToolsMixin is Defined
    assert AgenticGraphToolsMixin.__abstractmethods__ == frozenset(OPERATIONS)
    params = inspect.signature(AgenticGraphToolsMixin.read_only_query).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("query", inspect.Parameter.empty), ("parameters", None), ("max_results", 100), ("timeout", 60)]
    direction = inspect.signature(AgenticGraphToolsMixin.search_rel_of_node).parameters["direction"]
    assert direction.default is RelationshipDirection.BOTH
    for name in OPERATIONS[1:]:
        assert inspect.signature(getattr(AgenticGraphToolsMixin, name)).parameters["limit"].default == 10


@pytest.mark.parametrize("missing", OPERATIONS)
def test_each_operation_is_required(missing):
    cls = type("Seven", (AgenticGraphToolsMixin,), {name: _stub for name in OPERATIONS if name != missing})
    with pytest.raises(TypeError, match=missing):
        cls()


async def test_complete_class_and_base_bodies():
    cls = type("Eight", (AgenticGraphToolsMixin,), {name: _stub for name in OPERATIONS})
    tools = cls()
    assert await tools.search_node("q") == [("q",), {}]
    with pytest.raises(NotImplementedError) as info:
        await AgenticGraphToolsMixin.search_node(tools, "q")
    assert str(info.value) == ""
