# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The NebulaGraph graph data store."""

from typing import Any

from nebula3.gclient.net import ConnectionPool, Session

from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

class NebulaGraphDataStore(BaseGraphDataStore):
    """Graph data store on one NebulaGraph graph space over a client connection pool of
    10 that the store owns (the client library loads at construction). Every
    statement runs through ``query`` in a session of its own: "USE <space>", a wait
    of ``operation_wait_time`` seconds, the statement, one release on every path.
    Tags and edge types are created on first write from the value types and never
    altered; the space, tags, edge types and property keys must match
    ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values are written in as
    escaped literals. A statement the engine rejects raises RuntimeError
    "Nebula query failed: <message>". The client's calls block."""

    connection_pool: ConnectionPool
    space: str
    user: str
    password: str
    operation_wait_time: int

    def __init__(self, url: str, port: int, user: str, password: str, space: str, operation_wait_time: int = 5) -> None:
        """Make the client configuration (a pool of at most 10 connections) and the pool,
        and initialise it against (``url``, ``port``); what ``init`` answers is not
        examined (a pool that could not connect fails at its first session). Opens no
        session and validates nothing."""
    def __repr__(self) -> str:
        """The space, the user and the wait; never the password."""
    async def upsert_node(
        self,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
        *,
        node: Node | None = None,
    ) -> Node | None:
        """Create the tag when absent (typed from the values), UPSERT the vertex (the id as a
        string) with the identifier and ``properties``, and read it back; the stored Node,
        or the ``node`` given (None for the older arguments) when the read-back finds
        nothing. ValueError for a NaN or infinite number; RuntimeError when the engine
        refuses."""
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
        """Create the edge type when absent and UPSERT the edge from the source to the target
        id with ``properties`` (no properties: a plain insert, and the ``edge`` given back);
        the Edge as read back, or the ``edge`` given when it is not found."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Take ``label`` off the vertex ``identifier_value``: the whole vertex and its edges
        when it is its only tag. False when the vertex lacks the tag; True once the engine
        took the deletion, RuntimeError "Nebula query failed: ..." when it refused it."""
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the ``relation`` edge from the source to the target id when a FETCH finds
        it; False when it is not there, True once the engine took the deletion, RuntimeError
        "Nebula query failed: ..." when it refused it."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run one statement in a session of its own; the rows, each column to the client's
        value wrapper. ValueError for non-empty ``parameters`` (values go into the text);
        RuntimeError "Nebula query failed: <message>" when the engine rejects it."""
    async def traverse_graph(
        self,
        node_properties: dict[str, Any],
        extracted_node_properties: list[str] | None = None,
        extracted_relationship_properties: list[str] | None = None,
        depth: int = 3,
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """From every vertex whose properties equal ``node_properties`` (any tag), walk 1 to
        ``depth`` steps over every edge type in both directions, one GO statement per
        start vertex; (nodes, relationships) as records, each id once, the first record
        of an id winning. A rejected statement raises RuntimeError."""
    async def close(self) -> None:
        """Close the connection pool."""
    async def get_nodes(self, label: str | None = None) -> list[dict[str, Any]]:
        """Every vertex (of tag ``label`` when given), as rows of "v"."""
    async def get_relationships(
        self, source_value: str | None = None, relation: str | None = None
    ) -> list[dict[str, Any]]:
        """Every edge (from ``source_value``, of type ``relation``, when given), as rows of
        "v1", "e", "v2"."""
    async def _create_schema(self, schema_name: str, properties: dict[str, Any], schema_type: str = 'TAG') -> None:
        """Create the tag or edge type unless DESCRIBE finds it, one property per key typed
        from its value, then wait once more. RuntimeError "Failed to create schema ..."."""
    @staticmethod
    def _infer_type(value: Any) -> str:
        """"bool", "int64", "double" by exact type; "string" for anything else."""
    async def _use_space(self, session: Session) -> None:
        """"USE <space>" in ``session``, then the wait."""
    async def _wait_process(self) -> None:
        """Sleep ``operation_wait_time`` seconds on the event loop."""
    def _unwrap_value(self, value_wrapper: Any) -> Any:
        """A client value wrapper's cast(); anything else unchanged."""
    def _matches_properties(self, result: dict[str, Any], target_properties: dict[str, Any]) -> bool:
        """Whether every pair of ``target_properties`` equals the entry of the row's
        "properties" map (plain equality: 1 equals 1.0, "1" equals no number)."""
    async def _find_starting_nodes(self, node_properties: dict[str, Any]) -> list[tuple[str, dict[str, Any]]]:
        """The vertices (any tag) whose properties equal every pair of ``node_properties``,
        as (id, node record) in row order; ValueError for a key that is not a plain name."""
    async def _execute_traversal(self, start_node_id: str, depth: int) -> list[dict[str, Any]]:
        """The rows of the GO statement walking 1 to ``depth`` steps, both ways, from the
        vertex ``start_node_id`` (written as a string literal)."""
    def _build_graph_structures(
        self, start_node_id: str, start_node_data: dict[str, Any], traverse_results: list[dict[str, Any]]
    ) -> tuple[dict[str, Any], dict[str, Any]]:
        """(nodes by id, starting with the start vertex; relationships by id) from the rows,
        the first record of an id kept."""
    def _process_node(self, record: dict[str, Any], nodes_dict: dict[str, Any]) -> None:
        """Add the row's vertex unless its id is empty, null or zero, or already there."""
    def _process_relationship(self, record: dict[str, Any], relationships_dict: dict[str, Any]) -> None:
        """Add the row's edge under "<src>-[<type>@<rank>]-><dst>" unless that id is there."""
    def _filter_properties(
        self,
        nodes_dict: dict[str, Any],
        relationships_dict: dict[str, Any],
        extracted_node_properties: list[str] | None,
        extracted_relationship_properties: list[str] | None,
    ) -> None:
        """Narrow each record's properties to the non-empty list of names of its kind."""
    def _extract_properties(self, properties: dict[str, Any], property_names: list[str]) -> dict[str, Any]:
        """The named properties that are present, unwrapped, in the order of the names."""

__all__ = [
    "NebulaGraphDataStore",
]
