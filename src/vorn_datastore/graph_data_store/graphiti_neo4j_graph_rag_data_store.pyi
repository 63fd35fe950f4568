# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Graphiti graph-RAG store on Neo4j."""

from typing import Any

from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
from vorn_datastore.graph_data_store.utils import GraphitiRerankerType
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker import BaseLMInvoker

class GraphitiNeo4jGraphRAGDataStore(GraphitiGraphRAGDataStore):
    """The Graphiti graph-RAG store on a Neo4j server: the engine runs on its own
    Neo4j driver with the inference invokers as its model clients; the chunk and
    document ids live on the engine's Episodic nodes (``custom_chunk_id``,
    ``custom_document_id``)."""
    def __init__(
        self,
        url: str,
        username: str,
        password: str,
        database: str | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        em_invoker: BaseEMInvoker | None = None,
        index_name: str | None = None,
        reranker: GraphitiRerankerType = GraphitiRerankerType.NONE,
        **kwargs: Any,
    ) -> None:
        """Build the engine on Neo4j; further keyword arguments reach the engine.

        Raises:
            ImportError: the engine is not installed.
            NotImplementedError: the language-model reranker was chosen.
        """
    async def _store_custom_ids_on_episode(self, episode_uuid: str, chunk_id: str, document_id: str) -> None:
        """Set ``custom_chunk_id`` and ``custom_document_id`` on the episode's node."""
    async def _get_episode_uuid_by_chunk_id(self, chunk_id: str) -> str | None:
        """The uuid of the first episode node that carries the chunk id, or None."""
    async def _get_episode_uuids_by_document_id(self, document_id: str) -> list[str]:
        """The uuids of the episode nodes that carry the document id, in the server's order."""
    async def _execute_native_query(self, query: str, parameters: dict[str, Any]) -> list[dict[str, Any]]:
        """Run one Cypher statement on a session of its own; one mapping per row.

        Raises:
            RuntimeError: the statement failed (chained to its cause).
        """
    async def create_required_indexes(self) -> None:
        """Create the indexes on the episodes' chunk and document ids (harmless when they exist)."""
    async def delete_by_chunk_id(self, chunk_id: str, **kwargs: Any) -> None:
        """Remove every episode that carries the chunk id (a chunk inserted twice has two),
        found by one statement and removed one after another."""

__all__ = [
    "GraphitiNeo4jGraphRAGDataStore",
]
