# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The NebulaGraph graph capability."""

from typing import Any, ClassVar

from nebula3.gclient.net import ConnectionPool, Session

from vorn_core.schema import Edge, Node
from vorn_datastore.core import BaseGraphCapability

class NebulaGraphCapability(BaseGraphCapability):
    """Graph capability over a NebulaGraph connection pool owned by the store. Each
    statement takes a session of its own: "USE <space>", a wait of
    ``operation_wait_time`` seconds, the statement, one release on every path.
    Tags and edge types are created on first write from the value types and never
    altered; tags, edge types, property keys and the space must match
    ^[A-Za-z_][A-Za-z0-9_]*$ (ValueError, nothing sent); values are written in as
    escaped literals. A statement the engine rejects raises RuntimeError
    "Nebula query failed: <message>" on the row path. The client's calls block."""

    connection_pool: ConnectionPool
    space: str
    user: str
    password: str
    operation_wait_time: int
    _WRITE_KEYWORDS: ClassVar[frozenset[str]] = ...

    def __init__(
        self, connection_pool: ConnectionPool, space: str, user: str, password: str, operation_wait_time: int = 5
    ) -> None:
        """Keep the pool (its owner closes it), the space and the account; nothing is sent."""
    def __repr__(self) -> str:
        """The space, the user and the wait; never the password."""
    async def upsert_node(
        self,
        node: Node | None = None,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
    ) -> Node | None:
        """Create the tag when absent (typed from the values), UPSERT the vertex (the id as a
        string) with the identifier and ``properties``, and read it back; the stored Node,
        None when the read-back finds nothing. RuntimeError when the engine refuses."""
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
        """Create the edge type when absent and UPSERT the edge from the source to the target
        id with ``properties`` (no properties: a plain insert, and the given ``edge`` back);
        the Edge as read back, None when it is not found."""
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Take ``label`` off the vertex ``identifier_value``: the whole vertex and its edges
        when it is its only tag. False when the vertex lacks the tag; otherwise the
        engine's success flag."""
    async def delete_nodes(self, properties: dict[str, Any], label: str | None = None) -> int:
        """Not offered: NotImplementedError when awaited."""
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the ``relation`` edge from the source to the target id; the engine's
        success flag."""
    async def _execute_write(self, query: str) -> bool:
        """Run a statement for its effect; whether the engine accepted it."""
    @classmethod
    def _validate_read_query(cls, query: str) -> None:
        """ValueError unless every part of the statement (after ';' or '|', outside quotes
        and comments) is empty or begins with a read statement (MATCH, GO, FETCH, LOOKUP,
        FIND, GET, SHOW, DESCRIBE, YIELD, ...), looking through PROFILE and EXPLAIN and a
        variable assignment; a first word in ``_WRITE_KEYWORDS`` is refused too. A control
        or format character outside quotes is a ValueError."""
    async def retrieve(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a read statement (refused when any part begins with a write word); the rows.
        ValueError for non-empty ``parameters``: values go into the statement."""
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run any statement; the rows. ValueError for non-empty ``parameters``."""
    async def _run(self, query: str) -> list[dict[str, Any]]:
        """One statement in a session of its own; the rows, each column to the client's value
        wrapper. RuntimeError "Nebula query failed: <message>" when it is rejected."""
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
        of an id winning. ValueError "node_properties cannot be empty", "depth must be at
        least 1" or for a bad property key, before anything is sent; a rejected statement
        raises RuntimeError "Nebula query failed: ..."."""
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
    "NebulaGraphCapability",
]
