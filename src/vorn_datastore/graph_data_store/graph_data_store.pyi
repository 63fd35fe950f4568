# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The graph data-store interface."""

from abc import ABC, abstractmethod
from typing import Any

from vorn_core.schema import Edge, Node

class BaseGraphDataStore(ABC):
    """One object per connection to a graph engine: upsert and delete nodes and
    relationships, run statements in the engine's own language, traverse the
    neighbourhood of matching nodes, and close.

    Upserts take a ``Node`` / ``Edge`` by name, or (deprecated, with a
    DeprecationWarning) the older separate values; every store resolves both with
    ``_resolve_upsert_node_args`` / ``_resolve_upsert_relationship_args``.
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
        label: str | None = None,
        identifier_key: str | None = None,
        identifier_value: str | None = None,
        properties: dict[str, Any] | None = None,
        *,
        node: Node | None = None,
    ) -> Node | None:
        """Write the node of ``label`` whose ``identifier_key`` property holds
        ``identifier_value``, with ``properties``; a given ``node`` (by name) wins over
        the older arguments, which are deprecated. The Node built from the engine's
        answer, or None."""
    @abstractmethod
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
        """Write one ``relation`` relationship from the source node to the target node,
        each found by its identifying property; a given ``edge`` (by name) wins over
        the older arguments, which are deprecated. The Edge built from the engine's
        answer, or None."""
    @abstractmethod
    async def delete_node(self, label: str, identifier_key: str, identifier_value: str) -> bool:
        """Delete the node of ``label`` whose identifying property has the value; whether one was."""
    @abstractmethod
    async def delete_relationship(
        self, node_source_key: str, node_source_value: str, relation: str, node_target_key: str, node_target_value: str
    ) -> bool:
        """Delete the ``relation`` relationship between the two designated nodes; whether one was."""
    @abstractmethod
    async def query(self, query: str, parameters: dict[str, Any] | None = None) -> list[dict[str, Any]]:
        """Run one statement in the engine's own language; its rows, keyed by column."""
    @abstractmethod
    async def traverse_graph(
        self,
        node_properties: dict[str, Any],
        extracted_node_properties: list[str] | None = None,
        extracted_relationship_properties: list[str] | None = None,
        depth: int = 3,
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """From the nodes whose properties equal ``node_properties``, follow 1 to ``depth``
        relationships either way; (nodes, relationships) as maps, each once. ValueError
        for empty ``node_properties`` or ``depth`` below 1."""
    @abstractmethod
    async def close(self) -> None:
        """Release what the store holds (driver, pool or connections)."""
    @staticmethod
    def _resolve_upsert_node_args(
        label: str | None,
        identifier_key: str | None,
        identifier_value: str | None,
        properties: dict[str, Any] | None,
        node: Node | None,
    ) -> tuple[str, str, str, dict[str, Any] | None]:
        """The legacy node values of a record (which wins), or of the older arguments
        (with a DeprecationWarning); ValueError when neither is complete."""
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
        """The legacy relationship values of a record (which wins), or of the older
        arguments (with a DeprecationWarning); ValueError when neither is complete."""
