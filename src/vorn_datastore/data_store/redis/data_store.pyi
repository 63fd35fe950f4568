# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Redis data store."""

from typing import Any

from redis.asyncio import Redis

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.redis.fulltext import RedisFulltextCapability
from vorn_datastore.data_store.redis.vector import RedisVectorCapability
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class RedisDataStore(BaseDataStore):
    """Data store on one Redis server with the search module: one asynchronous client
    (made from ``url``, or the caller's) and one index name.

    Every capability it registers shares the client and, unless the registration
    names another, the index. Chunks live as hashes under "<index>::<id>" and are
    found through the index, which the capabilities make on first use. ``close``
    closes the client only when the store made it.
    """

    _owns_client: bool
    client: Redis
    index_name: str

    def __init__(self, index_name: str, url: str | None = None, client: Redis | None = None) -> None:
        """Use ``client`` as it is (never closed by the store; ``url`` is then ignored), or
        make one from ``url`` with the client library's defaults. Sends nothing.

        Raises:
            TypeError: ``client`` is not a ``redis.asyncio.Redis``.
            ConnectionError: the client library refuses ``url``.
            ValueError: neither a client nor a non-empty URL.
        """
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text and vector (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of documents of the store's index that match ``filters`` (all for None
        or an empty filter): one FT.SEARCH with NOCONTENT and LIMIT 0 0. The filter is
        translated with the index's fields, read on every count through the store's
        client: a script around FT.INFO answering only the fields (the full FT.INFO when
        the server refuses it or the index has fields other than text, tag, numeric or
        geo), with the search on the query the index's previous fields gave in the same
        round trip, its answer kept only when the fields just read give that query (a
        subclass's own translate_query_filter runs on a worker thread). Every failure,
        a missing index included, raises RuntimeError "Failed to get size: ..."."""
    @property
    def fulltext(self) -> RedisFulltextCapability:
        """The registered full-text capability."""
    def with_fulltext(self, index_name: str | None = None) -> RedisDataStore:
        """Register the full-text capability on ``index_name`` (the store's when None or empty)
        and the store's client; replaces an earlier one. Returns the store."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> RedisDataStore:
        """Encrypt these fields in every capability, registered now or later; returns the store."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> RedisFulltextCapability:
        """A new full-text capability from the keywords ``index_name`` and ``client`` (KeyError
        naming a missing one) and ``default_batch_size`` when given, with the store's encryption."""
    def translate_query_filter(self, query_filter: FilterClause | QueryFilter | None) -> str | None:
        """The Redis search query string of the filter, with the field types of the store's
        index (read from the server on every call: blocking). None for no filter or one
        without clauses. A 'metadata.' key the index has no field for is refused
        (ValueError naming the key and the index). When the fields cannot be read, a
        warning is logged and the filter is translated without field types."""
    async def close(self) -> None:
        """Close the client when the store made it."""
    @property
    def vector(self) -> RedisVectorCapability:
        """The registered vector capability."""
    def with_vector(self, em_invoker: BaseEMInvoker, index_name: str | None = None) -> RedisDataStore:
        """Register the vector capability on ``index_name`` (the store's when None or empty)
        and the store's client, embedding with ``em_invoker``; replaces an earlier one.
        Returns the store. On the store's own index it shares the search index with the
        full-text capability: whichever operates first creates it, the other adds the
        fields it needs."""
    def _initialize_vector_capabilities(self, **kwargs: Any) -> RedisVectorCapability:
        """A new vector capability from the keywords ``index_name``, ``client`` and
        ``em_invoker`` (KeyError naming a missing one) and ``default_batch_size`` when
        given, with the store's encryption."""

__all__ = [
    "RedisDataStore",
]
