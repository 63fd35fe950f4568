# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The graph capability contract."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_core.schema import Edge, Node
from vorn_datastore.core.capabilities.agentic_graph_capability import BaseAgenticGraphCapability

class BaseGraphCapability(ABC):
    """Contract of a graph back end: upserts of nodes and relationships, read-only
    and read-write queries, single and bulk deletes, and the agentic exploration
    sub-capability.

    Upserts take a ``Node`` / ``Edge`` record, or (deprecated) the older separate
    arguments; implementations resolve both with ``_resolve_upsert_node_args`` and
    ``_resolve_upsert_relationship_args``.
    """
    @staticmethod
    def _node_to_legacy_params(node: Node) -> tuple[str, str, str, dict[str, Any] | None]:
        """(label, "id", identifier value, properties) of a Node; properties are a copy of
        its metadata, None when it is empty."""
    @staticmethod
    def _edge_to_legacy_params(edge: Edge) -> tuple[str, str, str, str, str, dict[str, Any] | None]:
        """("id", source id, type, "id", target id, properties) of an Edge; properties are a
        copy of its metadata, None when it is empty."""
    @abstractmethod
    async def upsert_node(
        self,
        node: Node | None = None,
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
    ) -> Node | None:
        """Create or update one node; returns the Node, or None when the engine did
        not confirm it. A given ``node`` wins over the older arguments."""
    @abstractmethod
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
        """Create or update one relationship; returns the Edge, or None when the
        engine did not confirm it. A given ``edge`` wins over the older arguments."""
    @abstractmethod
    async def retrieve(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a read-only query in a read-only context of the engine; rows as
        mappings from column name to value."""
    @abstractmethod
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run a query that may change the graph; rows as mappings."""
    @abstractmethod
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> Any:
        """Delete one node, with its relationships."""
    @abstractmethod
    async def delete_nodes(self, properties: dict[str, Any], label: str | None = None) -> int:
        """Delete every node whose properties match all given pairs, of ``label``
        only when it is given; returns the number deleted. ValueError for empty
        properties."""
    @abstractmethod
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> Any:
        """Delete the relationship of type ``relation`` between the two nodes."""
    @property
    def agent(self) -> BaseAgenticGraphCapability:
        """The agentic exploration sub-capability; the base raises NotImplementedError."""
    @staticmethod
    def _resolve_upsert_node_args(
        label: str | None,
        identifier_key: str | None,
        identifier_value: str | None,
        properties: dict[str, Any] | None,
        node: Node | None,
    ) -> tuple[str, str, str, dict[str, Any] | None]:
        """The legacy node parameters of a record, or of the older arguments (with a
        DeprecationWarning); ValueError when neither is complete."""
    @staticmethod
    def _resolve_upsert_relationship_args(
        node_source_key: str | None,
        node_source_value: str | None,
        relation: str | None,
        node_target_key: str | None,
        node_target_value: str | None,
        properties: dict[str, Any] | None,
        edge: Edge | None,
    ) -> tuple[str, str, str, str, str, dict[str, Any] | None]:
        """The legacy relationship parameters of a record, or of the older arguments
        (with a DeprecationWarning); ValueError when neither is complete."""
