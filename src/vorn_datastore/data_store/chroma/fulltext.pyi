# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Chroma full-text capability."""

from collections.abc import Mapping
from enum import IntEnum
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import OrderSpec, QueryFeatureSupport

class TypePriority(IntEnum):
    """Places of the value kinds in an ordering: booleans, numbers, strings, others."""

    BOOLEAN = 1
    NUMBER = 2
    STRING = 3
    OTHER = 4

class NullBucket(IntEnum):
    """Places of nulls in an ordering: below or above every value."""

    LOWER = -1
    HIGHER = 1

class ChromaFulltextCapability(BaseFulltextCapability):
    """Full-text capability on one Chroma collection: records hold the chunk id, its
    content as the document and its metadata in stored form (no embeddings: records
    are embedded by the collection's own embedding function). Retrieval is filtered
    by Chroma, paged by Chroma without ordering and in process with it; fuzzy
    retrieval compares the first ``num_candidates`` records by edit distance."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    collection_name: str
    client: Any
    collection: Any
    num_candidates: int

    def __init__(
        self,
        collection_name: str,
        client: Any,
        num_candidates: int = 50,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Open (or create) the collection ``collection_name`` on ``client``."""
    def get_size(self) -> int:
        """The number of records of the collection."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Add one batch of chunks (ids, contents as documents, metadata in stored form). An id
        already stored refuses the batch before anything is written (RuntimeError naming the
        stored ids)."""
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The records that match ``filters`` as chunks: paged by Chroma, or, with an ordering,
        all read, then ordered and paged in process."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int = 2,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Of the first ``num_candidates`` records that match ``filters``, those whose whole
        content lies within ``max_distance`` edits of ``query``, nearest first (ties in
        Chroma's order), then ordered and paged by ``options``."""
    async def _update_batch(self, batch: list[Chunk], **kwargs: Any) -> None:
        """Write one batch of updated chunks with one upsert."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Read every record that matches ``filters``, merge the values in (content, metadata,
        direct metadata keys) and write them back in batches. Without filters, nothing."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete what ``filters`` match (Chroma evaluates them), or, with a limit, offset or
        ordering, the records ``retrieve`` selects, by id. Without both, nothing."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every record of the collection (the collection stays)."""
    def _get_nested_value(self, obj: Mapping[str, Any], key_path: str) -> Any:
        """The value at a dotted path through nested mappings, or None."""
    def _extract_sort_field_value(self, chunk: Chunk, field: str) -> Any:
        """The value an order field names: "id", "content", "score" or "metadata.<path>"."""
    def _get_null_bucket(self, spec: OrderSpec) -> int:
        """Where nulls go under ``spec``: -1 below every value, 1 above."""
    def _get_type_bucket(self, value: Any) -> int:
        """The kind of a value: 1 boolean, 2 number, 3 string, 4 other."""
    def _get_sort_value(self, chunk: Chunk, spec: OrderSpec) -> tuple[int, int, Any]:
        """The sort key of a chunk under ``spec``."""
    def _apply_options(self, chunks: list[Chunk], options: QueryOptions) -> list[Chunk]:
        """The chunks ordered by ``options.order`` (stable), then cut by offset and limit."""

__all__ = [
    "ChromaFulltextCapability",
]
