# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Neo4j graph data store."""

from typing import Any

from neo4j import AsyncDriver

from vorn_core.schema import Edge, Node
from vorn_core.utils import RetryConfig
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

class Neo4jGraphDataStore(BaseGraphDataStore):
    """Graph data store on one Neo4j server through the asynchronous driver. Every
    operation runs through ``query``: each attempt a fresh session on the default
    database, the statement as its auto-commit transaction, under ``retry_config``.
    Labels, relationship types and property keys written into a statement must
    match ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError "Invalid <kind>: <name>", nothing
    sent); values always travel as parameters. Driver errors pass unchanged."""

    driver: AsyncDriver
    retry_config: RetryConfig

    def __init__(
        self,
        uri: str,
        user: str,
        password: str,
        max_connection_pool_size: int = 100,
        retry_config: RetryConfig | None = None,
        **kwargs: Any,
    ) -> None:
        """Make the driver for ``uri`` with ``(user, password)``, the pool size and the extra
        driver settings; contacts no server (the driver library loads here). Without a
        policy, ServiceUnavailable is retried 3 times (0.5 s, at most 5 s apart).

        Raises:
            TypeError: an extra setting named ``auth``.
        """
    async def upsert_node(
        self,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
        *,
        node: Node | None = None,
    ) -> Node | None:
        """MERGE the node by label and identifier, adding ``properties``; a new Node of the
        requested label from the stored properties, None when no row came back.
        ValueError when ``properties`` would set the identifier property to None."""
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
        identifying property (of any label); a new Edge from the first row, None when an
        end is missing."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Delete the matching nodes with their relationships; whether one was deleted."""
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the ``relation`` relationships from the source to the target node (an empty
        key means "name"); whether one was deleted."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run the statement unchanged (reads and writes alike) in a fresh session per attempt,
        under ``retry_config``; every row, as dictionaries in delivery order."""
    async def traverse_graph(
        self,
        node_properties: dict[str, Any],
        extracted_node_properties: list[str] | None = None,
        extracted_relationship_properties: list[str] | None = None,
        depth: int = 3,
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Walk 1 to ``depth`` relationships, either direction, from every node matching
        ``node_properties``; (nodes, relationships) as dictionaries, each once: every start
        node before the nodes first reached from it."""
    async def close(self) -> None:
        """Close the driver."""
    @staticmethod
    def _build_where_clause_and_params(node_properties: dict[str, Any]) -> tuple[str, dict[str, Any]]:
        """"start.<key> = $start_prop_<i>" joined by " AND ", and the parameters."""
    @staticmethod
    def _build_properties_selection(
        extracted_node_properties: list[str] | None, extracted_relationship_properties: list[str] | None
    ) -> tuple[str, str, str]:
        """(node, start node, relationship) property selections of the statement."""
    @staticmethod
    def _build_cypher_query(
        where_clause: str, start_props_selection: str, node_props_selection: str, rel_props_selection: str, depth: int
    ) -> str:
        """The traversal statement: one row per start node."""
    @staticmethod
    def _process_and_deduplicate_results(
        results: list[dict[str, Any]]
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """All nodes and relationships of the rows, each id once, first occurrence first."""
