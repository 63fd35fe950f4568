# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Redis full-text capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from redis.asyncio import Redis

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator

FUZZY_MATCH_MAX_DISTANCE: int

class RedisFulltextCapability(BaseFulltextCapability):
    """Full-text capability on one Redis search index: chunks are hashes under
    "<index>::<id>" (id, content, metadata as JSON text and one typed field per
    top-level metadata key), found through the index over exactly that prefix.

    Before its first operation (clear excepted) the capability adopts the existing
    index, adding the fields the first batch written infers and the index lacks, or
    creates it: from the first chunks written (booleans TAG, numbers NUMERIC,
    everything else TEXT), or with content and metadata only when a read, update or
    delete comes first. Fuzzy retrieval matches content words within an edit
    distance of at most FUZZY_MATCH_MAX_DISTANCE.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    index_name: str
    client: Redis
    _index_ensured: bool
    _filterable_fields: list[dict[str, Any]] | None
    _query_translator: RedisQueryTranslator

    def __init__(
        self,
        index_name: str,
        client: Redis,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Work on the index ``index_name`` through ``client`` (never closed here). Sends nothing.

        Raises:
            ValueError: a default batch size that is not positive.
        """
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Write one batch of chunks as hashes in one transaction, after setting up the index
        and checking the values of numeric fields."""
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The chunks that match ``filters``, sorted and windowed by ``options`` (limit 10 when
        None; every match when the options carry no limit)."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int,
        filters: FilterClause | QueryFilter | None,
        options: QueryOptions | None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The chunks whose content holds a word within ``max_distance`` edits of ``query``
        (narrowed by ``filters``; the search's default page of 10 without a limit).

        Raises:
            ValueError: ``max_distance`` above FUZZY_MATCH_MAX_DISTANCE.
        """
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Rewrite every chunk that matches ``filters`` with the values merged in, in batches of
        ``batch_size`` (one batch for None). Without filters, nothing."""
    async def _delete(
        self,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Delete the chunks that match ``filters``: with a limit, the window the options'
        order and offset give; without, every match. Neither filters nor options: nothing."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every chunk hash of the index (keys "<index>::..."); the index stays."""
    def _build_index_schema(self, filterable_fields: list[dict[str, Any]]) -> list[tuple[str, str]]:
        """The schema fields (name, search type): content and metadata TEXT, then one field per
        named configuration (NUMERIC, TAG, else TEXT)."""
    def _get_filterable_fields(self) -> list[dict[str, Any]]:
        """The index's filterable fields: the cache, read from the server (blocking) when not
        known yet or when this process changed the index's fields since."""
    async def _ensure_index_exists(
        self, inferred_fields: list[dict[str, Any]] | None = None, index_exists: bool | None = None
    ) -> list[dict[str, Any]]:
        """Adopt or create the index once; returns its filterable fields."""

__all__ = [
    "FUZZY_MATCH_MAX_DISTANCE",
    "RedisFulltextCapability",
]
