# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Neo4j graph capability."""

from typing import Any

from neo4j import AsyncDriver

from vorn_core.schema import Edge, Node
from vorn_core.utils import RetryConfig
from vorn_datastore.core import BaseGraphCapability
from vorn_datastore.data_store.neo4j.agentic_graph import Neo4jAgenticGraphCapability

_RETRIEVE_DEFAULT_MAX_RESULTS: int
"""Default row cap of ``retrieve``."""
_RETRIEVE_DEFAULT_TIMEOUT: int
"""Default transaction timeout of ``retrieve``, in seconds."""

class Neo4jGraphCapability(BaseGraphCapability):
    """Graph capability over a Neo4j driver borrowed from the store: reads and writes
    with one session per attempt under the retry policy, node and relationship
    upserts and deletes, and traversal from matching start nodes. Labels,
    relationship types and property keys written into a statement must match
    ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError "Invalid <kind>: <name>", nothing sent);
    values always travel as parameters. Driver and server errors pass unchanged."""

    driver: AsyncDriver
    database: str
    retry_config: RetryConfig | None
    _agent: Neo4jAgenticGraphCapability

    def __init__(
        self, driver: AsyncDriver, database: str | None = None, retry_config: RetryConfig | None = None
    ) -> None:
        """Borrow ``driver``; sessions bind to ``database`` ("neo4j" when None); make the
        agent over this capability's ``retrieve``. Opens nothing."""
    @property
    def agent(self) -> Neo4jAgenticGraphCapability:
        """The capability's one agentic sub-capability (the same object on every access)."""
    async def retrieve(
        self, query: str, parameters: dict[str, Any] | None = None, max_results: int = 100, timeout: int | None = 60
    ) -> list[dict[str, Any]]:
        """Run a read-only statement: with a timeout, an explicit transaction in a read-access
        session; without, the managed read runner. Every row is fetched, then the first
        ``max_results`` are returned."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a statement that may write (managed write runner); every row."""
    async def _run(
        self, query: str, parameters: dict[str, Any] | None, *, write: bool, timeout: int | None = None
    ) -> list[dict[str, Any]]:
        """One statement, each attempt a new session and transaction, repeated under
        ``retry_config`` when there is one; the rows as dictionaries."""
    async def upsert_node(
        self,
        node: Node | None = None,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
    ) -> Node | None:
        """MERGE the node by label and identifier, adding ``properties``; the stored node as a
        Node of the requested label, None when no row came back. ValueError when
        ``properties`` would set the identifier property to None."""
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
        identifying property, of any label); None when an end is missing."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Delete the matching node and its relationships; whether one was deleted."""
    async def delete_nodes(self, properties: dict[str, Any], label: str | None = None) -> int:
        """Delete every node (of ``label`` when given) whose properties equal all given
        pairs; the number deleted. ValueError for empty ``properties``."""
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
        """Walk up to ``depth`` relationships, either direction, from every node matching
        ``node_properties``; (nodes, relationships) as dictionaries, each once, in order of
        first appearance."""
    @staticmethod
    def _build_where_clause_and_params(node_properties: dict[str, Any]) -> tuple[str, dict[str, Any]]:
        """"start.<key> = $start_prop_<i>" joined by " AND ", and the parameters."""
    @staticmethod
    def _build_properties_selection(
        extracted_node_properties: list[str] | None, extracted_relationship_properties: list[str] | None
    ) -> tuple[str, str, str]:
        """(node, start node, relationship) property selections of the statement."""
    @staticmethod
    def _build_traverse_cypher_query(
        where_clause: str, start_props_selection: str, node_props_selection: str, rel_props_selection: str, depth: int
    ) -> str:
        """The traversal statement."""
    @staticmethod
    def _add_if_unseen(item: dict[str, Any], seen: set[Any], collection: list[dict[str, Any]]) -> None:
        """Append ``item`` unless its "id" was seen."""
    @staticmethod
    def _process_and_deduplicate_results(
        results: list[dict[str, Any]]
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """All nodes and relationships of the rows, each id once, first occurrence first."""

__all__ = [
    "Neo4jGraphCapability",
]
