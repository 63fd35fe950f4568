# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Agentic graph exploration tools for graph data stores."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_core.schema import Node
from vorn_datastore.core.capabilities.agentic_graph_capability import RelationshipDirection, SearchPosition, Triplet

class AgenticGraphToolsMixin(ABC):
    """Graph exploration and query-generation tools for agents.

    A store's own ``query`` may write; ``read_only_query`` guarantees that nothing
    is written. The seven searches help an agent find the nodes, relationship
    types and patterns the graph actually holds.
    """
    @abstractmethod
    async def read_only_query(
        self, query: str, parameters: dict[str, Any] | None = None, max_results: int = 100, timeout: int = 60
    ) -> list[dict[str, Any]]:
        """Run ``query`` as a validated read-only query (every write refused): at most
        ``max_results`` rows, within ``timeout`` seconds."""
    @abstractmethod
    async def get_neighborhood(
        self,
        node_id: str | None = None,
        relationship_type: str | None = None,
        target_node_id: str | None = None,
        limit: int = 10,
    ) -> list[Triplet]:
        """Up to ``limit`` diverse patterns (triplets) matching the given partial
        constraints on source node, relationship type and target node."""
    @abstractmethod
    async def search_node(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Node]:
        """Nodes whose id, name, title or description contains ``query`` (case
        insensitive), of ``node_label`` when it is given."""
    @abstractmethod
    async def search_relationship(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Triplet]:
        """Relationship types in the graph whose names contain ``query``, with their
        use counts, one triplet per type."""
    @abstractmethod
    async def search_rel_of_node(
        self, query: str, node_id: str, direction: RelationshipDirection = RelationshipDirection.BOTH, limit: int = 10
    ) -> list[Triplet]:
        """Relationship types matching ``query`` that connect to the node ``node_id``
        in ``direction``, as triplets for that node."""
    @abstractmethod
    async def search_target_of_rel(
        self, query: str, relationship_type: str, source_node_id: str | None = None, limit: int = 10
    ) -> list[Node]:
        """Target nodes matching ``query`` reachable over ``relationship_type``, from
        ``source_node_id`` when it is given."""
    @abstractmethod
    async def search_autocomplete(self, query: str, query_pattern: str, search_var: str, limit: int = 10) -> list[Node]:
        """Nodes matching ``query`` that can be bound to ``search_var`` in the partial
        pattern ``query_pattern``."""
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
        """Items at ``position`` of a constrained source-relationship-target pattern
        that match ``query``: nodes for SOURCE and TARGET, triplets for RELATIONSHIP."""
