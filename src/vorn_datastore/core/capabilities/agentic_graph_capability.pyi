# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Read-only, context-aware graph exploration for agents."""

from abc import ABC, abstractmethod
from enum import StrEnum

from pydantic import BaseModel

from vorn_core.schema import Edge, Node

class RelationshipDirection(StrEnum):
    """Direction of a relationship traversal."""

    OUTGOING = 'outgoing'
    INCOMING = 'incoming'
    BOTH = 'both'

class SearchPosition(StrEnum):
    """Position in a source-relationship-target pattern that a constrained search looks for."""

    SOURCE = 'source'
    RELATIONSHIP = 'relationship'
    TARGET = 'target'

class Triplet(BaseModel):
    """One graph pattern: source node, relationship, target node."""

    source: Node
    """The source node."""
    relationship: Edge
    """A directed relationship from source to target."""
    target: Node
    """The target node."""

class BaseAgenticGraphCapability(ABC):
    """Read-only exploration of a graph by AI agents: find the nodes, relationship
    types and patterns the graph actually holds.

    Implementations must never change the graph; ``search_autocomplete`` runs
    the caller's pattern in a read-only context of the engine.
    """
    @abstractmethod
    async def get_neighborhood(
        self,
        node_id: str | None = None,
        relationship_type: str | None = None,
        target_node_id: str | None = None,
        limit: int = 10,
    ) -> list[Triplet]:
        """Up to ``limit`` diverse patterns (triplets) matching the given partial
        constraints; ValueError when none of the three is given."""
    @abstractmethod
    async def search_node(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Node]:
        """Nodes whose id, name, title or description contains ``query`` (case
        insensitive), carrying ``node_label`` when it is given."""
    @abstractmethod
    async def search_relationship(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Triplet]:
        """Relationship types whose names contain ``query``, with their use counts,
        one triplet per type."""
    @abstractmethod
    async def search_rel_of_node(
        self, query: str, node_id: str, direction: RelationshipDirection = RelationshipDirection.BOTH, limit: int = 10
    ) -> list[Triplet]:
        """Relationship types matching ``query`` that connect to the node ``node_id``
        in the given direction."""
    @abstractmethod
    async def search_target_of_rel(
        self, query: str, relationship_type: str, source_node_id: str | None = None, limit: int = 10
    ) -> list[Node]:
        """Target nodes matching ``query`` reachable over ``relationship_type``, from
        ``source_node_id`` when it is given."""
    @abstractmethod
    async def search_autocomplete(self, query: str, query_pattern: str, search_var: str, limit: int = 10) -> list[Node]:
        """Nodes that can be bound to ``search_var`` in the partial pattern
        ``query_pattern`` and that match ``query``."""
    @abstractmethod
    async def search_constrained(
        self,
        query: str,
        position: SearchPosition,
        source_node_id: str | None = None,
        relationship_type: str | None = None,
        target_node_id: str | None = None,
        limit: int = 10,
    ) -> list[Node] | list[Triplet]:
        """Items at ``position`` of a constrained pattern that match ``query``: nodes
        for SOURCE and TARGET, triplets for RELATIONSHIP."""
