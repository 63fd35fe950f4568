# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The FalkorDB graph data store."""

from enum import StrEnum
import re
from typing import Any

from falkordb.asyncio import FalkorDB
from falkordb.asyncio.graph import AsyncGraph
from redis.asyncio import BlockingConnectionPool

from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

class CypherIdentifierKind(StrEnum):
    """The kinds of name written into a statement, as the check's message names them."""

    LABEL = 'label'
    RELATIONSHIP = 'relationship'
    PROPERTY_KEY = 'property key'

_VALID_CYPHER_IDENT_RE: re.Pattern[str]
"""What a label, relationship type or property key must match, whole."""

def _validate_cypher_identifier(name: str | None, *, kind: CypherIdentifierKind = CypherIdentifierKind.LABEL) -> None:
    """ValueError "Invalid <kind>: <repr(name)>" unless ``name`` is a non-empty text matching
    ``_VALID_CYPHER_IDENT_RE`` as a whole (None fails too)."""

def _validate_property_keys(properties: dict[str, Any]) -> None:
    """Check every key, in order, as a property key; the first invalid one raises."""

class FalkorDBGraphDataStore(BaseGraphDataStore):
    """Graph data store on one named FalkorDB graph through a blocking pool of Redis
    connections (the client libraries load at construction, extra "kg"; nothing
    is sent before the first operation). Every statement runs through
    ``_execute_query``. Labels, relationship types and property keys written into a
    statement must match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values
    travel as parameters, plain numbers, texts, lists and maps only (ValueError
    otherwise, NaN and infinity included)."""

    _pool: BlockingConnectionPool
    _db: FalkorDB
    _graph: AsyncGraph
    graph_name: str

    def __init__(
        self,
        host: str,
        port: int,
        graph_name: str,
        password: str | None = None,
        decode_responses: bool = True,
        max_connections: int = 16,
        **kwargs: Any,
    ) -> None:
        """Make the pool (host, port, password, max_connections, decode_responses; a request
        for a connection waits without limit), the client over it with the extra settings,
        and the handle of ``graph_name``. Sends nothing.

        Raises:
            ImportError: the falkordb or redis package is missing (extra "kg").
            TypeError: an extra setting the client does not take, or ``connection_pool``.
        """
    async def _execute_query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run one statement through the graph's query command; the rows as dictionaries
        keyed by column name (positions as text without a header). RuntimeError
        "FalkorDB query failed: <error>" for every ordinary failure."""
    async def upsert_node(
        self,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
        *,
        node: Node | None = None,
    ) -> Node | None:
        """MERGE the node by label and identifier and SET each property; the stored node as a
        Node (its first label), None when no row came back. ValueError when ``properties``
        would set the identifier property to None."""
    async def upsert_relationship(
        self,
        node_source_key: str | None = None,
        node_source_value: str | None = None,
        relation: str | None = None,
        node_target_key: str | None = None,
        node_target_value: str | None = None,
        properties: dict[str, Any] | None = None,
        *,
        edge: Edge | None = None,
    ) -> Edge | None:
        """MERGE a relationship from every source to every target node matched by its
        identifying property (of any label) and SET each property; an Edge from the first
        row, None when an end is missing."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Delete the matching nodes with their relationships; whether one was deleted."""
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the ``relation`` relationships from the source to the target node; whether
        one was deleted."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run any statement, reading or writing, through ``_execute_query``."""
    async def traverse_graph(
        self,
        node_properties: dict[str, Any],
        extracted_node_properties: list[str] | None = None,
        extracted_relationship_properties: list[str] | None = None,
        depth: int = 3,
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Walk 1 to ``depth`` relationships, either direction, from every node matching
        ``node_properties``; (nodes, relationships) as dictionaries, each once, the first
        row naming it wins. A start node is listed only when a path leads back to it."""
    async def close(self) -> None:
        """Close the connection pool."""

__all__ = [
    "FalkorDBGraphDataStore",
]
