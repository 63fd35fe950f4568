# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The interface of the graph-RAG data stores."""

from abc import ABC, abstractmethod
from typing import Any

class BaseGraphRAGDataStore(ABC):
    """A data store that builds a knowledge graph from text through an outside engine,
    answers natural-language queries over it and removes what a document or a chunk
    contributed. Ingestion is each store's own operation."""
    @abstractmethod
    async def query(self, query: str, **kwargs: Any) -> list[dict[str, Any]]:
        """Query the graph-RAG store in natural language.

        Returns:
            The result of the query, one mapping per item.
        """
    @abstractmethod
    async def delete_by_document_id(self, document_id: str, **kwargs: Any) -> None:
        """Delete the nodes and edges that belong to the document."""
    @abstractmethod
    async def delete_by_chunk_id(self, chunk_id: str, **kwargs: Any) -> None:
        """Delete the nodes and edges that belong to the chunk."""

__all__ = [
    "BaseGraphRAGDataStore",
]
