# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The FalkorDB graph capability."""

from enum import StrEnum
import re
from typing import Any

from vorn_core.schema import Edge, Node
from vorn_datastore.core import BaseGraphCapability

_VALID_CYPHER_IDENT_RE: re.Pattern[str]
"""What a label, relationship type or property key must match, whole."""

class _CypherIdentifierKind(StrEnum):
    """Enumeration of valid Cypher identifier kinds."""

    LABEL = 'label'
    RELATIONSHIP = 'relationship'
    PROPERTY_KEY = 'property key'

def _validate_cypher_identifier(name: str, *, kind: _CypherIdentifierKind = _CypherIdentifierKind.LABEL) -> None:
    """ValueError "Invalid <kind>: <repr(name)>" unless ``name`` is a non-empty text matching
    ``_VALID_CYPHER_IDENT_RE`` as a whole."""

def _validate_property_keys(properties: dict[str, Any]) -> None:
    """Check every key, in order, as a property key; the first invalid one raises."""

class FalkorDBGraphCapability(BaseGraphCapability):
    """Graph capability over one FalkorDB graph handle borrowed from the store.
    Labels, relationship types and property keys written into a statement must
    match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError "Invalid <kind>: <name>", nothing
    sent); values travel as parameters, plain numbers, texts, lists and maps only
    (ValueError otherwise, NaN and infinity included). Every ordinary failure of a
    statement comes out as RuntimeError "FalkorDB query failed: <error>"."""

    graph: Any
    graph_name: str

    def __init__(self, graph: Any, graph_name: str) -> None:
        """Keep the graph handle and its name. Sends nothing."""
    async def _execute_query(
        self, query: str, parameters: dict[str, Any] | None = None, *, read_only: bool = False
    ) -> list[dict[str, Any]]:
        """Run one statement through the handle's ``ro_query`` (``read_only``) or ``query``; the
        rows as dictionaries keyed by column name (positions as text without a header)."""
    async def retrieve(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a statement through the engine's read-only command (a write is refused); every row."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a statement that may write; every row."""
    async def upsert_node(
        self,
        node: Node | None = None,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
    ) -> Node | None:
        """MERGE the node by label and identifier and SET each property; the stored node as a
        Node (its first label), None when no row came back. ValueError when ``properties``
        would set the identifier property to None."""
    async def upsert_relationship(
        self,
        edge: Edge | None = None,
        node_source_key: str | None = None,
        node_source_value: str | None = None,
        relation: str | None = None,
        node_target_key: str | None = None,
        node_target_value: str | None = None,
        properties: dict[str, Any] | None = None,
    ) -> Edge | None:
        """MERGE a relationship from the source to the target node (each found by its
        identifying property, of any label) and SET each property; None when an end is
        missing."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Delete the matching nodes and their relationships;
        whether one was deleted."""
    async def delete_nodes(self, properties: dict[str, Any], label: str | None = None) -> int:
        """Not offered by this back end: NotImplementedError when awaited."""
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the relationships of type ``relation`` from the source to the target node
        (an empty key means "name"); whether one was deleted."""
    async def traverse_graph(
        self,
        node_properties: dict[str, Any],
        extracted_node_properties: list[str] | None = None,
        extracted_relationship_properties: list[str] | None = None,
        depth: int = 3,
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Walk 1 to ``depth`` relationships, either direction, from every node matching
        ``node_properties``; (nodes, relationships) as dictionaries, each once, in order of
        first appearance. A start node is listed only when a path leads back to it."""
    @staticmethod
    def _build_where_clause_and_params(node_properties: dict[str, Any]) -> tuple[str, dict[str, Any]]:
        """"start.<key> = $<key>" joined by " AND ", and the parameters by key."""
    @staticmethod
    def _build_properties_selection(
        extracted_node_properties: list[str] | None, extracted_relationship_properties: list[str] | None
    ) -> tuple[str, str]:
        """(node, relationship) property selections of the statement."""
    @staticmethod
    def _build_traverse_cypher_query(
        where_clause: str, node_props_selection: str, rel_props_selection: str, depth: int
    ) -> str:
        """The traversal statement: one row per relationship of every path."""
    @staticmethod
    def _process_and_deduplicate_results(
        rows: list[dict[str, Any]]
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Nodes and relationships of the rows, each id once, the first row naming it wins."""

__all__ = [
    "FalkorDBGraphCapability",
]
