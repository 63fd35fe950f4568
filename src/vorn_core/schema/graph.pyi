# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Graph node and relationship records."""

from typing import Any

from pydantic import BaseModel

class Node(BaseModel):
    """A graph node: identifier, label and further properties."""

    id: str = ...
    """Identifier value of the node; a fresh UUID when not given."""
    type: str
    """Label of the node."""
    metadata: dict[str, Any] = ...
    """Further properties of the node; None is taken as an empty mapping."""

    @classmethod
    def _id_or_new(cls, value: Any) -> Any: ...
    @classmethod
    def _metadata_or_empty(cls, value: Any) -> Any: ...

class Edge(BaseModel):
    """A graph relationship between two nodes, given by their identifier values."""

    id: str = ...
    """Identifier of the relationship; a fresh UUID when not given."""
    type: str
    """Type of the relationship."""
    source_id: str
    """Identifier value of the source node."""
    target_id: str
    """Identifier value of the target node."""
    metadata: dict[str, Any] = ...
    """Properties of the relationship; None is taken as an empty mapping."""

    @classmethod
    def _id_or_new(cls, value: Any) -> Any: ...
    @classmethod
    def _metadata_or_empty(cls, value: Any) -> Any: ...

__all__ = [
    "Node",
    "Edge",
]
