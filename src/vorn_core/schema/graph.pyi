"""Graph node and relationship records."""

from typing import Any

from pydantic import BaseModel

__all__ = ["Node", "Edge"]

class Node(BaseModel):
    """A graph node: identifier, label and further properties."""

    id: str
    """Identifier value of the node; a fresh UUID when not given (or given as None)."""
    type: str
    """Label of the node."""
    metadata: dict[str, Any]
    """Further properties of the node; None is taken as an empty mapping."""

    def __init__(self, *, id: str | None = ..., type: str, metadata: dict[str, Any] | None = ...) -> None: ...

class Edge(BaseModel):
    """A graph relationship between two nodes, given by their identifier values."""

    id: str
    """Identifier of the relationship; a fresh UUID when not given (or given as None)."""
    type: str
    """Type of the relationship."""
    source_id: str
    """Identifier value of the source node."""
    target_id: str
    """Identifier value of the target node."""
    metadata: dict[str, Any]
    """Properties of the relationship; None is taken as an empty mapping."""

    def __init__(
        self,
        *,
        id: str | None = ...,
        type: str,
        source_id: str,
        target_id: str,
        metadata: dict[str, Any] | None = ...,
    ) -> None: ...
