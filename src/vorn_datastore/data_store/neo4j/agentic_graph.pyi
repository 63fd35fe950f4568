# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Agentic exploration of a Neo4j graph."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from vorn_core.schema import Node
from vorn_datastore.core.capabilities import BaseAgenticGraphCapability
from vorn_datastore.core.capabilities.agentic_graph_capability import RelationshipDirection, SearchPosition, Triplet

class Neo4jAgenticGraphCapability(BaseAgenticGraphCapability):
    """Seven read-only searches over a Neo4j graph for AI agents, each one statement
    run through the injected ``retrieve`` (the owning graph capability's: read
    access, a 60 s transaction, at most 100 rows). Labels and relationship types
    written into a statement must match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError
    "Invalid <kind>: <name>", nothing sent); values travel as parameters."""

    _retrieve: Callable[[str, dict[str, Any]], Awaitable[list[dict[str, Any]]]]

    def __init__(self, retrieve: Callable[[str, dict[str, Any]], Awaitable[list[dict[str, Any]]]]) -> None:
        """Keep ``retrieve``, which runs one read-only statement; nothing else."""
    async def get_neighborhood(
        self,
        node_id: str | None = None,
        relationship_type: str | None = None,
        target_node_id: str | None = None,
        limit: int = 10,
    ) -> list[Triplet]:
        """Patterns around the given constraints, either orientation; the source is the end
        that matched ``node_id`` (by id or name). ValueError when none is given."""
    async def search_node(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Node]:
        """Nodes whose id, name, title or description contains ``query`` (any case), of
        ``node_label`` when it is non-empty."""
    async def search_relationship(self, query: str, node_label: str | None = None, limit: int = 10) -> list[Triplet]:
        """One example triplet per relationship type whose name contains ``query`` (any
        case), from a source of ``node_label`` when it is non-empty. Types stored in the
        graph that no statement can name (such as HAS-PART) are skipped."""
    async def search_rel_of_node(
        self, query: str, node_id: str, direction: RelationshipDirection = RelationshipDirection.BOTH, limit: int = 10
    ) -> list[Triplet]:
        """Relationships whose type contains ``query`` at the node ``node_id`` (by id or
        name): leaving it, arriving at it, or (any other direction) either way."""
    async def search_target_of_rel(
        self, query: str, relationship_type: str, source_node_id: str | None = None, limit: int = 10
    ) -> list[Node]:
        """Targets matching ``query`` over ``relationship_type``, from the node whose id is
        ``source_node_id`` when it is given; once per relationship."""
    async def search_autocomplete(self, query: str, query_pattern: str, search_var: str, limit: int = 10) -> list[Node]:
        """Nodes bound to ``search_var`` in ``query_pattern`` that match ``query``. The pattern
        is accepted only as chained node patterns ``(v)``, ``(v:Label)``, ``(:Label)`` and
        relationship patterns ``-[r:TYPE]->``, ``<-[:TYPE]-``, ``-[]-``, and ``search_var``
        only as one of its node variables; anything else is a ValueError naming the
        pattern, and nothing is sent."""
    async def search_constrained(
        self,
        query: str,
        position: SearchPosition,
        source_node_id: str | None = None,
        relationship_type: str | None = None,
        target_node_id: str | None = None,
        limit: int = 10,
    ) -> list[Node] | list[Triplet]:
        """Items at ``position`` of (src)-[r]->(tgt) under the given constraints (ids) that
        match ``query``: nodes for SOURCE and TARGET, triplets otherwise."""
    @staticmethod
    def _row_to_node(raw: Mapping[str, Any] | None) -> Node:
        """A Node of a node value: its id (else its name, when the id is absent, None or
        empty), its type (else its label), the other properties as metadata."""
    @staticmethod
    def _row_to_triplet(row: Mapping[str, Any]) -> Triplet:
        """A Triplet of a row with the columns "src", "r" ({type, props}) and "tgt"."""
