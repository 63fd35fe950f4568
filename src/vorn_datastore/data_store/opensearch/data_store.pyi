# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The OpenSearch data store."""

from typing import Any, ClassVar, Self

from opensearchpy import AsyncOpenSearch

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.core.capabilities import SearchConfig
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.opensearch.fulltext import OpenSearchFulltextCapability
from vorn_datastore.data_store.opensearch.hybrid import OpenSearchHybridCapability
from vorn_datastore.data_store.opensearch.vector import OpenSearchVectorCapability, OpenSearchVectorEngine
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class OpenSearchDataStore(BaseDataStore):
    """Data store on one OpenSearch index and one asynchronous client.

    The store makes its client from ``url`` and the credentials unless one is given;
    every capability it registers uses that client and, unless the registration names
    another, the store's index. ``close`` closes the client only when the store made it.
    """

    client: AsyncOpenSearch
    _url: str | None
    engine: ClassVar[str] = 'opensearch'
    index_name: str
    _owns_client: bool
    _connection_params: dict[str, Any] | None
    _core: ElasticLikeCore

    def __init__(
        self,
        index_name: str,
        client: AsyncOpenSearch | None = None,
        url: str | None = None,
        cloud_id: str | None = None,
        api_key: str | None = None,
        username: str | None = None,
        password: str | None = None,
        request_timeout: int = 60,
        connection_params: dict[str, Any] | None = None,
    ) -> None:
        """Use ``client`` as it is (never closed by the store), or make one from ``url``, a user
        name with its password (HTTP basic authentication), the request time-out and
        further client keywords ``connection_params``, which win over the derived ones
        (an https URL derives ``verify_certs``, ``ssl_show_warn`` and ``use_ssl``). Sends
        nothing.

        Raises:
            ImportError: the opensearch-py client library is not installed.
            TypeError: ``client`` is not an AsyncOpenSearch.
            ValueError: a ``cloud_id`` or an ``api_key`` (OpenSearch has neither), or no URL.
        """
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """The capabilities the store can register (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of documents of the store's index, or of those matching the filter.

        Raises:
            RuntimeError: "Failed to get size: ..." for any failure (the cause chained).
        """
    @property
    def fulltext(self) -> OpenSearchFulltextCapability:
        """The registered full-text capability."""
    def with_fulltext(self, index_name: str | None = None, query_field: str = 'text') -> Self:
        """Register the full-text capability on ``index_name`` (the store's index when None or
        empty), chunk content under ``query_field``; replaces an earlier one."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> Self:
        """Encrypt these fields ("content", "metadata.<path>") in every registered capability
        and in those registered later."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> OpenSearchFulltextCapability:
        """A new full-text capability from the keywords ``index_name``, ``client`` and
        ``query_field`` (KeyError naming a missing one), with the store's encryption."""
    @classmethod
    def translate_query_filter(
        cls, query_filter: FilterClause | QueryFilter | None, **kwargs: Any
    ) -> dict[str, Any] | None:
        """The filter as the engine's query DSL (a dictionary), or None when it constrains
        nothing; further keywords are ignored."""
    async def close(self) -> None:
        """Close the client when the store made it."""
    @property
    def vector(self) -> OpenSearchVectorCapability:
        """The registered vector capability."""
    @property
    def hybrid(self) -> OpenSearchHybridCapability:
        """The registered hybrid capability."""
    def with_vector(
        self,
        em_invoker: BaseEMInvoker,
        index_name: str | None = None,
        query_field: str = 'text',
        vector_query_field: str = 'vector',
        retrieval_strategy: Any = None,
        distance_strategy: str | None = None,
        engine: OpenSearchVectorEngine | str = OpenSearchVectorEngine.LUCENE,
    ) -> Self:
        """Register the vector capability on ``index_name`` (the store's index when None or
        empty), with the store's client, URL and connection parameters and the k-NN
        ``engine``; replaces an earlier one."""
    def with_hybrid(self, config: list[SearchConfig]) -> Self:
        """Register the hybrid capability on the store's index with these search
        configurations; replaces an earlier one."""
    def _initialize_vector_capabilities(self, **kwargs: Any) -> OpenSearchVectorCapability:
        """A new vector capability from the keywords ``index_name``, ``em_invoker``, ``client``,
        ``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with
        ``retrieval_strategy``, ``distance_strategy`` and ``engine`` when given, the store's
        URL, connection parameters and encryption."""
    def _initialize_hybrid_capabilities(self, config: list[SearchConfig], **kwargs: Any) -> OpenSearchHybridCapability:
        """A new hybrid capability on the store's index and client, with the store's encryption."""

__all__ = [
    "OpenSearchDataStore",
]
