# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Milvus full-text capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from pymilvus import AsyncMilvusClient

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport

class MilvusFulltextCapability(BaseFulltextCapability):
    """Full-text capability on one Milvus collection: "id", the analysed text field,
    "sparse_vector" (one placeholder entry per record; no search reads it) and
    "metadata" (JSON). Retrieval is a filter query ordered and paged in process
    when asked; fuzzy retrieval measures a bounded set of candidates in process.
    The collection is made on the first write that finds it missing, or by
    ``ensure_index``."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    collection_name: str
    client: AsyncMilvusClient
    id_max_length: int
    content_max_length: int

    def __init__(
        self,
        collection_name: str,
        client: AsyncMilvusClient,
        uri: str,
        query_field: str = 'content',
        id_max_length: int = 100,
        content_max_length: int = 65535,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Keep the settings; no server call."""
    async def ensure_index(self) -> None:
        """Load the collection when it exists (a failed load is raised); else create it with
        its schema and sparse index and load it. Creation failures raise RuntimeError
        "Failed to create collection '<name>': ..."."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Upsert one batch of chunks (creating the collection first when it is missing)."""
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The chunks matching the filter. A limit alone is the server's; an ordering or an
        offset reads every match and applies the options in process."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int = 2,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        max_candidates: int = 1000,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Of at most ``max_candidates`` (plus the offset) matching records, those whose text
        has a run of words within ``max_distance`` edits of the query, nearest first
        (ties in the engine's order), then the options applied."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Rewrite the text and merged metadata of every matching record by partial upserts
        in batches; other fields keep their values."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete by the filter, or the selection its options make; nothing without a filter."""
    async def _clear(self, max_iterations: int | None = None, **kwargs: Any) -> None:
        """Delete every record of the collection, in bounded rounds."""
    def _create_fulltext_schema(self) -> Any:
        """The collection schema: id, the analysed text field, sparse_vector, metadata."""
    def _convert_to_chunks(self, results: list[dict[str, Any]]) -> list[Chunk]:
        """One chunk per row, in order."""
    def _convert_single_result_to_chunk(self, result: dict[str, Any]) -> Chunk:
        """The chunk of one row (no score)."""
    def _prepare_metadata_updates(self, update_values: dict[str, Any]) -> dict[str, Any]:
        """The "metadata" map of the update, then its other top-level keys but "content"."""
    def _extract_words(self, text: str) -> list[str]:
        """The lower-cased words (runs of word characters) of the text."""

__all__ = [
    "MilvusFulltextCapability",
]
