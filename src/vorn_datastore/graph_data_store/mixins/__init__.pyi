# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Interfaces a graph data store may add."""

from vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin import (
    AgenticGraphToolsMixin as AgenticGraphToolsMixin,
)

__all__ = [
    "AgenticGraphToolsMixin",
]
