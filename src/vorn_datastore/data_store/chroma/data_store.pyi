# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Chroma data store."""

from enum import StrEnum
from typing import Any

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.chroma.fulltext import ChromaFulltextCapability
from vorn_datastore.data_store.chroma.vector import ChromaVectorCapability
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class ChromaClientType(StrEnum):
    """Kinds of Chroma client: in memory, persistent in a directory, or of a server."""

    MEMORY = 'memory'
    PERSISTENT = 'persistent'
    HTTP = 'http'

class ChromaDataStore(BaseDataStore):
    """Data store over a Chroma database: in memory, persisted in a directory, or on a
    Chroma server over HTTP. The store makes one client and shares it with the full-text
    and vector capabilities registered on it; each capability opens its own collection,
    by default ``collection_name``. The client is never closed by the store."""

    collection_name: str
    client: Any

    def __init__(
        self,
        collection_name: str,
        client_type: ChromaClientType | str = ChromaClientType.MEMORY,
        persist_directory: str | None = None,
        host: str | None = None,
        port: int | None = None,
        headers: dict[str, str] | None = None,
        client_settings: dict[str, Any] | None = None,
        ssl: bool = False,
        allow_insecure_headers: bool = False,
    ) -> None:
        """A store on ``collection_name`` with a new client (see ``_create_chroma_client``)."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text and vector (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of records of the store's collection, or of those that match ``filters``
        (counted on a worker thread; a filter that admits no id counts 0). A failure is raised
        as RuntimeError "Failed to get size: ..."."""
    @property
    def fulltext(self) -> Any:
        """The registered full-text capability."""
    @property
    def vector(self) -> Any:
        """The registered vector capability."""
    def with_fulltext(self, collection_name: str | None = None, num_candidates: int = 50) -> ChromaDataStore:
        """Register a full-text capability on ``collection_name`` (the store's collection for
        None or ""), sharing the store's client; returns the store."""
    def with_vector(
        self, em_invoker: BaseEMInvoker, collection_name: str | None = None, num_candidates: int = 50
    ) -> ChromaDataStore:
        """Register a vector capability embedding with ``em_invoker`` on ``collection_name``
        (the store's collection for None or ""), sharing the store's client; returns the store."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> ChromaFulltextCapability:
        """A ChromaFulltextCapability from "collection_name", "client" and "num_candidates",
        with the store's encryption."""
    def _initialize_vector_capabilities(self, **kwargs: Any) -> ChromaVectorCapability:
        """A ChromaVectorCapability from "collection_name", "em_invoker", "client" and
        "num_candidates", with the store's encryption."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> ChromaDataStore:
        """Encrypt ``fields`` with ``encryptor`` in every capability, registered now or later;
        returns the store."""
    @staticmethod
    def _create_chroma_client(
        client_type: ChromaClientType | str = ChromaClientType.MEMORY,
        persist_directory: str | None = None,
        host: str | None = None,
        port: int | None = None,
        headers: dict[str, str] | None = None,
        client_settings: dict[str, Any] | None = None,
        ssl: bool = False,
        allow_insecure_headers: bool = False,
    ) -> Any:
        """A Chroma client. ``client_settings`` are keyword arguments of ``chromadb.Settings``.
        MEMORY needs nothing, PERSISTENT a ``persist_directory``, HTTP a ``host`` and a
        ``port``; HTTP sends ``headers`` with each request and uses TLS with ``ssl``. Headers
        go over plain HTTP only to a loopback host, unless ``allow_insecure_headers``."""
    @classmethod
    def translate_query_filter(cls, query_filter: FilterClause | QueryFilter | None) -> dict[str, Any] | None:
        """The Chroma request parts of a filter ("where", "where_document", "ids"), or None
        when it has none."""

__all__ = [
    "ChromaClientType",
    "ChromaDataStore",
]
