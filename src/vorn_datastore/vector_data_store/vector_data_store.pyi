# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The interface of the stand-alone vector stores."""

from abc import ABC, abstractmethod
from logging import Logger
from typing import Any

from langchain_core.embeddings import Embeddings

from vorn_core.schema import Chunk
from vorn_inference.em_invoker import BaseEMInvoker

class BaseVectorDataStore(ABC):
    """Interface of the stand-alone vector stores: queries by text, id, metadata
    fields and vector, adds, deletes, size and clearing. A store sets
    ``_embedding`` in its constructor; the class owns no client."""

    _logger: Logger = ...
    """The interface's logger, for stores that set none of their own."""

    @property
    def embedding(self) -> BaseEMInvoker | Embeddings | None:
        """The store's embedding model (None when the store set none)."""
    async def get_size(self) -> int:
        """The number of vectors (not offered by default)."""
    @abstractmethod
    async def query(self, query: str, top_k: int = 10, retrieval_params: dict[str, Any] | None = None) -> list[Chunk]:
        """At most ``top_k`` chunks for the query text; ``retrieval_params`` carries the
        back end's own query parameters."""
    @abstractmethod
    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """The chunks with the given id or ids."""
    @abstractmethod
    async def add_chunks(self, chunk: Chunk | list[Chunk], **kwargs: Any) -> list[str]:
        """Store one chunk or a list of chunks; the ids they were stored under, one per chunk."""
    @abstractmethod
    async def delete_chunks(self, **kwargs: Any) -> None:
        """Delete the chunks a back-end filter or query selects (its options by name)."""
    @abstractmethod
    async def delete_chunks_by_ids(self, ids: str | list[str], **kwargs: Any) -> None:
        """Delete the chunks with the given id or ids."""
    async def clear(self) -> None:
        """Remove every entry of the store (does nothing by default)."""
    async def query_by_field(
        self, retrieval_params: dict[str, Any], limit: int | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Metadata lookup (not offered by default)."""
    async def query_by_vector(
        self,
        vector: list[float],
        top_k: int = 10,
        min_similarity: float = 0.8,
        retrieval_params: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """Similarity search (not offered by default)."""
