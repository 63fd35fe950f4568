# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The graph-RAG store over a LightRAG framework object."""

from abc import abstractmethod
from typing import Any

from lightrag import LightRAG

from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore

class BaseLightRAGDataStore(BaseGraphRAGDataStore):
    """Keeps each chunk as one LightRAG document under the chunk's id, queries the
    framework, and records which chunks belong to which file as nodes and edges
    of the framework's graph, so that a file can be deleted with its chunks. A
    concrete store builds the framework object and prepares its storages."""

    instance: LightRAG
    """The framework object every operation uses (referred to, not owned)."""
    is_initialized: bool
    """Whether the storages have been prepared."""

    def __init__(self, instance: LightRAG) -> None:
        """Keep the framework object; nothing is prepared yet."""
    async def ensure_initialized(self) -> None:
        """Prepare the store once: the embedding adapter's vector length, then the
        storages. Operations that arrive meanwhile wait for this run; after a failure
        the next operation tries again."""
    @abstractmethod
    async def _initialize_storages_and_pipeline(self) -> None:
        """Prepare the framework object for use: its storages and its pipeline status."""
    async def map_file_id_to_chunk_ids_using_graph(self, file_id: str, chunk_ids: list[str]) -> None:
        """Record a file node, and a chunk node with an edge from the file for each
        chunk, in order, in the framework's graph (ids "__FILE__:<file_id>" and
        "__CHUNK__:<chunk_id>", apart from the framework's entities)."""
    async def insert(self, chunks: list[Chunk]) -> None:
        """Store the chunks' texts in one framework insertion, each under its chunk id.

        Raises:
            ValueError: ``chunks`` is empty.
        """
    async def query(self, query: str, **kwargs: Any) -> Any:
        """The framework's answer to ``query`` (keyword arguments passed on), unchanged."""
    async def delete(self, chunk_id: str) -> None:
        """Delete the chunk's framework document.

        Raises:
            RuntimeError: the framework refused or failed the deletion.
        """
    async def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Delete every chunk recorded for the file, one after another, then the file's
        edges, chunk nodes and file node. A file with no records is nothing to delete.
        Keyword arguments are ignored.

        Raises:
            ValueError: a chunk deletion failed; the graph records are kept.
        """
    async def delete_by_chunk_id(self, chunk_id: str, **kwargs: Any) -> None:
        """Delete the chunk's framework document (keyword arguments passed on).

        Raises:
            ValueError: the framework refused or failed the deletion.
        """

__all__ = [
    "BaseLightRAGDataStore",
]
