# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Elasticsearch data store."""

from typing import Any, ClassVar, Self

from elasticsearch import AsyncElasticsearch
from langchain_elasticsearch.vectorstores import AsyncRetrievalStrategy

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.core.capabilities import SearchConfig
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.elasticsearch.fulltext import ElasticsearchFulltextCapability
from vorn_datastore.data_store.elasticsearch.hybrid import ElasticsearchHybridCapability
from vorn_datastore.data_store.elasticsearch.vector import ElasticsearchVectorCapability
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class ElasticsearchDataStore(BaseDataStore):
    """Data store on one Elasticsearch index and one asynchronous client.

    The store makes its client from ``url`` or ``cloud_id`` and the credentials
    unless one is given; every capability it registers uses that client and, unless
    the registration names another, the store's index. ``close`` closes the client
    only when the store made it.
    """

    client: AsyncElasticsearch
    engine: ClassVar[str] = 'elasticsearch'
    index_name: str
    _owns_client: bool
    _connection_params: dict[str, Any] | None
    _core: ElasticLikeCore

    def __init__(
        self,
        index_name: str,
        client: AsyncElasticsearch | None = None,
        url: str | None = None,
        cloud_id: str | None = None,
        api_key: str | None = None,
        username: str | None = None,
        password: str | None = None,
        request_timeout: int = 60,
        connection_params: dict[str, Any] | None = None,
    ) -> None:
        """Use ``client`` as it is (never closed by the store), or make one from ``url`` or
        ``cloud_id``, an API key or a user name with its password, the request time-out
        and further client keywords ``connection_params``. Sends nothing.

        Raises:
            ImportError: the elasticsearch client library is not installed.
            TypeError: ``client`` is not an AsyncElasticsearch.
            ValueError: neither a client, a URL nor a cloud id; TLS asked for by a
                connection parameter instead of an https URL.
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
    def fulltext(self) -> ElasticsearchFulltextCapability:
        """The registered full-text capability."""
    def with_fulltext(self, index_name: str | None = None, query_field: str = 'text') -> Self:
        """Register the full-text capability on ``index_name`` (the store's index when None or
        empty), chunk content under ``query_field``; replaces an earlier one."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> Self:
        """Encrypt these fields ("content", "metadata.<path>") in every registered capability
        and in those registered later."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> ElasticsearchFulltextCapability:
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
    def vector(self) -> ElasticsearchVectorCapability:
        """The registered vector capability."""
    @property
    def hybrid(self) -> ElasticsearchHybridCapability:
        """The registered hybrid capability."""
    def with_vector(
        self,
        em_invoker: BaseEMInvoker,
        index_name: str | None = None,
        query_field: str = 'text',
        vector_query_field: str = 'vector',
        retrieval_strategy: AsyncRetrievalStrategy | None = None,
        distance_strategy: str | None = None,
    ) -> Self:
        """Register the vector capability on ``index_name`` (the store's index when None or
        empty): content under ``query_field``, vectors under ``vector_query_field``; replaces
        an earlier one."""
    def with_hybrid(self, config: list[SearchConfig]) -> Self:
        """Register the hybrid capability on the store's index with these search
        configurations; replaces an earlier one."""
    def _initialize_vector_capabilities(self, **kwargs: Any) -> ElasticsearchVectorCapability:
        """A new vector capability from the keywords ``index_name``, ``client``, ``em_invoker``,
        ``query_field`` and ``vector_query_field`` (KeyError naming a missing one), with
        ``retrieval_strategy`` and ``distance_strategy`` when given and the store's encryption."""
    def _initialize_hybrid_capabilities(
        self, config: list[SearchConfig], **kwargs: Any
    ) -> ElasticsearchHybridCapability:
        """A new hybrid capability on the store's index and client, with the store's encryption."""

__all__ = [
    "ElasticsearchDataStore",
]
