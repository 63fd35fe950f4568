# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The LlamaIndex graph-RAG store on a Neo4j property graph."""

from typing import Any

from llama_index.graph_stores.neo4j import Neo4jPropertyGraphStore

from vorn_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker import BaseLMInvoker

class LlamaIndexNeo4jGraphRAGDataStore(LlamaIndexGraphRAGDataStore, Neo4jPropertyGraphStore):
    """The LlamaIndex graph-RAG store on a Neo4j server: the framework's Neo4j
    property-graph store (connection, graph writes, structured queries in Cypher)
    with the invokers as its models, and deletions that remove what a chunk or a
    document contributed.

    Example:
        store = LlamaIndexNeo4jGraphRAGDataStore(
            url="bolt://localhost:7687", username="neo4j", password="<password>",
            lm_invoker=lm_invoker, em_invoker=em_invoker,
        )
        rows = await store.query("MATCH (n) RETURN n.id AS id LIMIT 5")
        await store.delete_by_document_id("doc-1")
    """

    neo4j_version_tuple: tuple[int, ...]
    """The server's version, read once at construction."""

    def __init__(
        self,
        url: str,
        username: str,
        password: str,
        lm_invoker: BaseLMInvoker | None = None,
        em_invoker: BaseEMInvoker | None = None,
        **kwargs: Any,
    ) -> None:
        """Connect the framework's Neo4j store (further keyword arguments reach it) and
        read the server's version."""
    async def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Run the chunk cascade for every chunk id that the document's nodes carry, one
        after another; the first failure ends it.

        Raises:
            ValueError: a step failed (the message nests document, chunk and step;
                chained to the cause).
        """
    async def delete_by_chunk_id(self, chunk_id: str, **kwargs: Any) -> None:
        """Remove what the chunk contributed: the nodes it alone mentions, the
        relationships it gave, its node and the chunk nodes this left without any
        relationship; then the surviving nodes and relationships that named it take
        the smallest chunk id near them. No rollback: what earlier steps removed stays
        removed.

        Raises:
            ValueError: a step failed (the message nests the step's; chained).
        """
    def _get_neo4j_version_tuple(self) -> tuple[int, ...]:
        """The server's version as integers ("5.26-aura" gives (5, 26, 0))."""
    async def _delete_mentioned_nodes(self, chunk_id: str) -> None:
        """Delete the nodes the chunk mentions that no relationship of another chunk
        (other than a mention) holds.

        Raises:
            ValueError: the step failed (chained).
        """
    async def _delete_relationships(self, chunk_id: str) -> None:
        """Delete every relationship the chunk gave.

        Raises:
            ValueError: the step failed (chained).
        """
    async def _delete_chunk_node(self, chunk_id: str) -> None:
        """Delete the chunk's node with its remaining relationships.

        Raises:
            ValueError: the step failed (chained).
        """
    async def _prune_orphaned_chunks(self, element_ids: list[str] | None = None) -> None:
        """Delete the chunk nodes among ``element_ids`` (element ids) that have no
        relationship left; with None, every such chunk node of the database.

        Raises:
            ValueError: the step failed (chained).
        """
    async def _propagate_triplet_source_ids(self, chunk_id: str) -> None:
        """Re-attribute the nodes, then the relationships, that still name the chunk.

        Raises:
            ValueError: an update failed (chained).
        """
    async def _update_triplet_source_id_for_nodes(self, chunk_id: str) -> None:
        """Each node naming the chunk takes the smallest other chunk id within two hops."""
    async def _update_triplet_source_id_for_relationships(self, chunk_id: str) -> None:
        """Each relationship naming the chunk takes the smallest other chunk id of its ends."""
    def _generate_query(self, entity: str, match_statement: str, subquery: str) -> str:
        """The re-attribution query of ``entity``: the sub-query run per entity, in the
        form the server's version takes."""
    def _should_use_variable_scope_clause(self) -> bool:
        """Whether the server (5.23.0 or later) takes the scoped sub-query form."""

__all__ = [
    "LlamaIndexNeo4jGraphRAGDataStore",
]
