# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The stand-alone vector store on a Chroma collection."""

from datetime import datetime
from enum import StrEnum
from logging import Logger
from typing import Any, Final

from langchain_chroma import Chroma
from langchain_core.embeddings import Embeddings

from vorn_core.schema import Chunk
from vorn_datastore.vector_data_store.mixin.cache_compatible_mixin import CacheCompatibleMixin
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore
from vorn_inference.em_invoker import BaseEMInvoker

DEFAULT_NUM_CANDIDATES: Final = 50
"""Nearest neighbours a similarity search asks of the engine by default (50)."""

class ChromaClientType(StrEnum):
    """The Chroma client a store makes: in memory, persistent in a folder, or HTTP."""

    MEMORY = 'memory'
    PERSISTENT = 'persistent'
    HTTP = 'http'

class ChromaVectorDataStore(BaseVectorDataStore, CacheCompatibleMixin):
    """A stand-alone vector store on one Chroma collection (through LangChain's Chroma
    wrapper), and cache storage for VectorCache: entries are documents whose text is
    the key, one per key and metadata conditions. Capacity eviction is not offered."""

    _embedding: BaseEMInvoker | Embeddings | None
    vector_store: Chroma
    collection_name: str
    num_candidates: int
    _logger: Logger

    def __init__(
        self,
        collection_name: str,
        embedding: BaseEMInvoker | Embeddings | None = None,
        client_type: ChromaClientType | str = ChromaClientType.MEMORY,
        persist_directory: str | None = None,
        host: str | None = None,
        port: int | None = None,
        headers: dict[str, str] | None = None,
        num_candidates: int = 50,
        *,
        ssl: bool = False,
        allow_insecure_headers: bool = False,
        **kwargs: Any,
    ) -> None:
        """A store on the collection ``collection_name`` of a client made by ``_create_client``.
        HTTP uses TLS with ``ssl``; ``headers`` go over plain HTTP only to a loopback host
        unless ``allow_insecure_headers``. The keyword ``client_settings`` configures the
        client; other keywords go to the wrapper."""
    def _create_client(
        self,
        client_type: ChromaClientType | str,
        persist_directory: str | None,
        host: str | None,
        port: int | None,
        headers: dict[str, str] | None,
        kwargs: dict[str, Any],
    ) -> Any:
        """The Chroma client of the type; removes "client_settings" from ``kwargs`` (its
        settings)."""
    async def get_size(self) -> int:
        """The number of records of the collection (cache entries too)."""
    async def query(self, query: str, top_k: int = 10, retrieval_params: dict[str, Any] | None = None) -> list[Chunk]:
        """The ``top_k`` nearest chunks of ``num_candidates`` asked for, scored; ``retrieval_params``
        may hold "filter" and "where_document"."""
    async def query_by_id(self, id: str | list[str]) -> list[Chunk]:
        """The chunks with the given id or ids (no scores)."""
    async def add_chunks(self, chunks: Chunk | list[Chunk], **kwargs: Any) -> list[str]:
        """Add one chunk or a list; the ids they were stored under."""
    async def delete_chunks(
        self, where: dict[str, Any] | None = None, where_document: dict[str, Any] | None = None, **kwargs: Any
    ) -> None:
        """Delete the chunks the filters select; without filters, every chunk of the collection."""
    async def delete_chunks_by_ids(self, ids: str | list[str], **kwargs: Any) -> None:
        """Delete the chunks with the given id or ids (an empty list deletes nothing)."""
    def _get_filter_params(self, retrieval_params: dict[str, Any] | None = None) -> tuple[Any, Any]:
        """The "filter" and "where_document" of ``retrieval_params``."""
    async def _store_cache(self, key: str, value: Any, metadata: dict[str, Any] | None = None) -> None:
        """Add one document: the key as its text, the metadata as given."""
    async def exact_match(self, key: str, metadata: dict[str, Any] | None = None) -> Any:
        """The value of the first entry stored under ``key`` that meets the ``metadata``
        conditions, or None."""
    async def fuzzy_match(self, key: str, max_distance: int = 2, metadata: dict[str, Any] | None = None) -> Any:
        """The value of the closest entry within ``max_distance`` edits (case ignored) among
        those meeting the ``metadata`` conditions, or None."""
    async def semantic_match(
        self, key: str, min_similarity: float = 0.2, metadata: dict[str, Any] | None = None
    ) -> Any:
        """The value of the nearest entry when its similarity reaches ``min_similarity``, or None."""
    async def delete_expired_entries(self, now: datetime, max_size: int = 10000) -> None:
        """Delete at most ``max_size`` entries whose ``expire_at`` lies before ``now``."""
    async def delete_least_frequently_used_entries(self, num_entries: int) -> None:
        """Not offered: NotImplementedError."""
    async def delete_least_recently_used_entries(self, num_entries: int) -> None:
        """Not offered: NotImplementedError."""
    async def delete_entries_by_key(self, key: str | list[str], metadata: dict[str, Any] | None = None) -> None:
        """Delete the entries stored under the key, or each key of a list, that meet the
        ``metadata`` conditions."""
    async def clear(self) -> None:
        """Remove every record of the collection; it stays usable."""
    async def query_by_field(
        self, retrieval_params: dict[str, Any], limit: int | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The chunks meeting the "filter" and "where_document" of ``retrieval_params`` (no
        scores), at most ``limit``."""
    async def query_by_vector(
        self,
        vector: list[float],
        top_k: int = 10,
        min_similarity: float = 0.8,
        retrieval_params: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """The ``top_k`` nearest chunks of ``num_candidates`` asked for, none scoring below
        ``min_similarity``."""
