# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The stand-alone vector store on a Redis semantic cache."""

from datetime import datetime
from logging import Logger
from typing import Any, Final

import redis
from redisvl.extensions.cache.llm import SemanticCache
from redisvl.query.filter import FilterExpression

from vorn_core.schema import Chunk
from vorn_datastore.vector_data_store.mixin.cache_compatible_mixin import CacheCompatibleMixin
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore
from vorn_inference.em_invoker import BaseEMInvoker

FUZZY_MATCH_MAX_DISTANCE: Final = 3
"""The largest edit distance a fuzzy lookup accepts (3)."""

class RedisVectorDataStore(BaseVectorDataStore, CacheCompatibleMixin):
    """A stand-alone vector store on a Redis semantic cache, and cache storage for
    VectorCache: each chunk is a cache entry whose prompt and response are its
    content, with the chunk id in the filter field "chunk_id"."""

    index_name: str
    url: str | None
    client: redis.Redis | None
    _embedding: BaseEMInvoker | None
    filterable_fields: list[dict[str, Any]]
    cache_store: SemanticCache
    _logger: Logger

    def __init__(
        self,
        index_name: str,
        url: str | None = None,
        client: redis.Redis | None = None,
        embedding: BaseEMInvoker | None = None,
        additional_filter_fields: list[dict[str, Any]] | None = None,
    ) -> None:
        """A store on the semantic cache ``index_name`` (its search index has the same
        name), reached by ``url`` or the synchronous ``client``. ``embedding`` embeds
        prompts (none: the cache's default vectorizer); ``additional_filter_fields``
        are declared before "chunk_id". TypeError for an ``embedding`` that is not a
        BaseEMInvoker, before the Redis libraries are checked."""
    async def get_size(self) -> int:
        """Not offered: NotImplementedError."""
    def _generate_embedding(self, text: str) -> list[float]:
        """The embedding of ``text``, for synchronous callers: on the thread's own loop, or
        on a helper thread when this thread's loop is running."""
    async def query(self, query: str, top_k: int = 10, retrieval_params: dict[str, Any] | None = None) -> list[Chunk]:
        """At most ``top_k`` entries within the cache's distance threshold, nearest first,
        scored (2 - distance) / 2; ``retrieval_params["filter"]`` is a RedisVL filter
        expression."""
    async def query_by_id(self, id_: str | list[str]) -> list[Chunk]:
        """The chunks whose id equals one of the given ids (no scores; the entry id in
        their metadata under "entry_id")."""
    async def add_chunks(self, chunks: Chunk | list[Chunk], **kwargs: Any) -> list[str]:
        """Store each chunk as one cache entry, in order; the ids, in input order."""
    async def delete_chunks(self, query: str, **kwargs: Any) -> None:
        """Delete every entry the search query ``query`` finds."""
    async def delete_chunks_by_ids(self, ids: str | list[str], **kwargs: Any) -> None:
        """Delete the entries of the chunks with these ids; further keywords go to the
        cache's drop."""
    async def _store_cache(self, key: str, value: Any, metadata: dict[str, Any] | None = None) -> None:
        """Store one entry under the escaped key, with the metadata of the filterable fields
        and the time to live under "ttl"."""
    async def exact_match(self, key: str, metadata: dict[str, Any] | None = None) -> Any:
        """The value stored under exactly ``key`` within the ``metadata`` filter, or None."""
    async def fuzzy_match(self, key: str, max_distance: int = 2, metadata: dict[str, Any] | None = None) -> Any:
        """The value of the first entry whose key lies within ``max_distance`` edits of
        ``key`` (at most FUZZY_MATCH_MAX_DISTANCE), or None."""
    async def semantic_match(
        self, key: str, min_similarity: float = 0.8, metadata: dict[str, Any] | None = None
    ) -> Any:
        """The value of the first entry within the distance that ``min_similarity`` gives, or
        None."""
    def _generate_filter_expression(self, metadata: dict[str, Any] | None = None) -> FilterExpression | None:
        """The conjunction of one equality per entry (text or number), in order, or None
        for no metadata. ValueError for a key that is not a filterable field or a value
        that is neither text nor a number."""
    async def delete_expired_entries(self, now: datetime, max_size: int = 10000) -> None:
        """Not offered: NotImplementedError."""
    async def delete_least_frequently_used_entries(self, num_entries: int) -> None:
        """Not offered: NotImplementedError."""
    async def delete_least_recently_used_entries(self, num_entries: int) -> None:
        """Not offered: NotImplementedError."""
    async def delete_entries_by_key(self, key: str | list[str], metadata: dict[str, Any] | None = None) -> None:
        """Delete the entries stored under exactly these keys (a metadata filter is not
        supported and only logged)."""
    async def clear(self) -> None:
        """Remove every entry; the index stays and the store stays usable."""
    def _sanitize_key(self, key: str) -> str:
        """The key with a backslash before each of the search syntax's reserved characters
        and each space."""
