# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Chroma vector capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

_EMBEDDING_KEY: str

class ChromaVectorCapability(BaseVectorCapability):
    """Vector capability on one Chroma collection: records carry their embeddings
    (computed by the embedding invoker), found by similarity through LangChain's
    Chroma wrapper on the same client. A search asks for max(``num_candidates``,
    offset + limit) neighbours; the id filter and the offset are applied to them in
    process; scores are 1 / (1 + L2 distance)."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    collection_name: str
    client: Any
    collection: Any
    num_candidates: int
    vector_store: Any

    def __init__(
        self,
        collection_name: str,
        em_invoker: BaseEMInvoker,
        client: Any,
        num_candidates: int = 50,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Open (or create) the collection ``collection_name`` on ``client`` and the wrapper over it."""
    async def ensure_index(self, **kwargs: Any) -> None:
        """Open (or create) the collection again; a failure is logged and raised as
        RuntimeError "Failed to ensure ChromaDB collection '...': ..."."""
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Add the chunks with their vectors (one add request). An id already stored refuses
        the batch before anything is written (RuntimeError naming the stored ids)."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The nearest records first, with scores: ``limit`` (10 for none or 0) after
        ``offset``, the id filter applied to the candidates."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Select the matching ids, then per batch read the records, merge metadata, take the
        new content and vector (or keep the stored ones) and upsert them."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete what ``filters`` match, or, with a limit or offset, the ids a get selects.
        Ordering is refused (ValueError)."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every record of the collection (the collection stays)."""
    def _process_search_results(
        self,
        response_with_scores: list[tuple[Any, float]],
        get_kwargs: dict[str, Any],
        top_k: int,
        offset: int | None = None,
    ) -> list[Chunk]:
        """Search results as chunks: the id filter, then the page, then decoded metadata and
        scores."""
    async def _update_single_batch(self, batch_ids: list[str], update_values: dict[str, Any]) -> None:
        """Read, merge and upsert the records of one batch of ids."""
    def _categorize_update_items(
        self,
        ids: list[str],
        metadatas: list[dict[str, Any] | None],
        documents: list[str | None],
        raw_embeddings: list[Any],
        update_values: dict[str, Any],
    ) -> list[dict[str, Any]]:
        """One upsert item (id, content, stored metadata, embedding) per record."""
    async def _perform_batch_upsert(self, items_for_upsert: list[dict[str, Any]]) -> None:
        """Write the items with one upsert (nothing for none)."""
    @staticmethod
    def _with_deserialized_metadata(doc: Any) -> Any:
        """The document itself, its metadata decoded in place."""

__all__ = [
    "ChromaVectorCapability",
]
