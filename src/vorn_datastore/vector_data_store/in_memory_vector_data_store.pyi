# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The deprecated stand-alone vector store in process memory."""

from logging import Logger
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter
from vorn_datastore.data_store import InMemoryDataStore
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore
from vorn_inference.em_invoker import BaseEMInvoker

class InMemoryVectorDataStore(BaseVectorDataStore):
    """A stand-alone vector store in process memory over a private InMemoryDataStore
    (deprecated: use InMemoryDataStore). Each chunk keeps its vector in its metadata
    under "vector"; without an embedding model every chunk must come with its vector."""

    _logger: Logger
    _datastore: InMemoryDataStore
    _embedding: BaseEMInvoker | None
    store: dict[str, Chunk]

    def __init__(self, embedding: BaseEMInvoker | None = None) -> None:
        """A store over a new InMemoryDataStore; ``embedding`` embeds chunks and queries."""
    async def get_size(self) -> int:
        """The number of stored chunks."""
    async def add_chunks(
        self, chunk: Chunk | list[Chunk], vector: list[float] | list[list[float]] | None = None
    ) -> list[str]:
        """Store one chunk or a list: embedded by the model, or with the given ``vector``
        (one vector, or one per chunk, all of one length); the chunks' ids."""
    async def query(self, query: str, top_k: int = 10, retrieval_params: dict[str, Any] | None = None) -> list[Chunk]:
        """At most ``top_k`` chunks most similar to the embedded query, each with its score;
        ``retrieval_params`` are metadata equalities (the key "filter" is skipped)."""
    async def query_by_vector(
        self,
        vector: list[float],
        top_k: int = 10,
        min_similarity: float = 0.8,
        retrieval_params: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """At most ``top_k`` chunks most similar to ``vector`` that score at least
        ``min_similarity``; ``retrieval_params`` as in ``query``."""
    async def query_by_field(
        self, retrieval_params: dict[str, Any], limit: int | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The stored chunks meeting the metadata equalities, in insertion order, at most
        ``limit``."""
    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """The stored chunks of the ids, in the order asked (an id twice gives its chunk
        twice; an unknown id nothing)."""
    async def delete_chunks(self, retrieval_params: dict[str, Any] | None = None) -> None:
        """Delete the chunks meeting the metadata equalities (nothing without them)."""
    async def delete_chunks_by_ids(self, ids: str | list[str], **kwargs: Any) -> None:
        """Delete the chunks of the ids."""
    async def clear(self) -> None:
        """Remove every chunk."""
    def _build_metadata_filters(self, retrieval_params: dict[str, Any] | None) -> QueryFilter | None:
        """One AND filter of an equality on "metadata.<key>" per entry (the key "filter"
        skipped), or None without entries."""
    __deprecated__: ClassVar[str] = 'InMemoryVectorDataStore is deprecated as of 0.5.19 and will be removed in 0.6.0. Use InMemoryDataStore instead.'
