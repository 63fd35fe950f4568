# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The graph-RAG store on the Graphiti temporal knowledge-graph engine."""

from abc import abstractmethod
from datetime import datetime
from typing import Any, Final

from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore
from vorn_datastore.graph_data_store.utils import GraphitiRerankerType

_GRAPHITI_NOT_INITIALIZED_MSG: Final = 'Graphiti instance not initialized'
"""The message of every operation refused without an engine."""

class GraphitiGraphRAGDataStore(BaseGraphRAGDataStore):
    """Keeps each chunk as an episode of the Graphiti engine, with the chunk and
    document ids recorded on it, searches within the store's group and removes
    episodes by chunk or by document. A graph back end builds the engine and
    implements the four bookkeeping hooks."""

    _graphiti: Any
    """The engine, or None until a subclass builds it."""
    index_name: str | None
    """The engine group id of the store's episodes."""
    reranker: GraphitiRerankerType
    """The reranker choice, stored as given."""

    def __init__(
        self, index_name: str | None = None, reranker: GraphitiRerankerType = GraphitiRerankerType.NONE, **kwargs: Any
    ) -> None:
        """Set the group and the reranker choice; no engine yet."""
    def _get_cross_encoder(self) -> Any:
        """A new reranker for the engine: the no-op reranker.

        Raises:
            ImportError: the engine is not installed.
            NotImplementedError: the language-model reranker was chosen.
        """
    @abstractmethod
    async def _store_custom_ids_on_episode(self, episode_uuid: str, chunk_id: str, document_id: str) -> None:
        """Record the chunk id and the document id on the engine's node of the episode."""
    @abstractmethod
    async def _get_episode_uuid_by_chunk_id(self, chunk_id: str) -> str | None:
        """The uuid of an episode that carries the chunk id, or None."""
    @abstractmethod
    async def _get_episode_uuids_by_document_id(self, document_id: str) -> list[str]:
        """The uuids of every episode that carries the document id."""
    @abstractmethod
    async def _execute_native_query(self, query: str, parameters: dict[str, Any]) -> list[dict[str, Any]]:
        """Run one statement of the graph back end; one mapping per result row."""
    def _get_attr_value(self, obj: Any, key: str) -> Any:
        """A mapping's entry or an object's attribute, None when missing."""
    async def _create_episode(self, data: dict[str, str], reference_time: datetime, **kwargs: Any) -> dict[str, Any]:
        """Add one episode to the engine.

        Raises:
            RuntimeError: the engine gave no episode or no uuid.
        """
    async def query(self, query: str, **kwargs: Any) -> list[dict[str, Any]]:
        """The engine's search result for ``query``, within the store's group unless
        ``group_ids`` is given."""
    async def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Remove every episode of the document, all at once.

        Raises:
            RuntimeError: some removals failed (all are reported together).
        """
    async def delete_by_chunk_id(self, chunk_id: str, **kwargs: Any) -> None:
        """Remove every episode that carries the chunk id."""
    async def _process_episode_results(
        self, episode_results: list[Any], episode_data_list: list[dict[str, str]]
    ) -> tuple[list[Any], list[str]]:
        """Record the ids of each created episode, in chunk order. When a chunk failed,
        the episodes created are removed (one that cannot be removed keeps its ids
        recorded) and the first failure raises.

        Raises:
            RuntimeError: an episode was not created.
        """
    async def insert(self, chunks: list[Chunk], **kwargs: Any) -> dict[str, list[Any]]:
        """Add one episode per chunk (all at once) and record the chunk and document ids;
        when a chunk fails, the call's episodes are taken back before the error.

        Reads ``source_description`` and ``reference_time`` from the keyword arguments;
        the others reach every add-episode call.

        Raises:
            RuntimeError: no engine, or an episode was not created.
            ValueError: a chunk lacks its id, document id or content.
        """

__all__ = [
    "GraphitiGraphRAGDataStore",
]
