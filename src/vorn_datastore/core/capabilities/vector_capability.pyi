"""The vector capability base."""

from abc import abstractmethod
from collections.abc import Awaitable, Callable
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.core.filters import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.observability.tracing import SpanCapability
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

DEFAULT_RETRY_MAX_RETRIES: int
DEFAULT_RETRY_BASE_DELAY: float
DEFAULT_RETRY_MAX_DELAY: float
DEFAULT_RETRY_EXCEPTIONS: tuple[type[Exception], ...]

class BaseVectorCapability(DataStoreCapability):
    """Base of every vector capability: chunks stored with embedding vectors and
    found by similarity to a query text or a query vector.

    Back ends implement ``_create_from_vector``, ``_retrieve_by_vector`` and
    ``ensure_index`` (and ``_update``, ``_delete``, ``_clear``); the default
    ``_retrieve`` embeds the query text with the capability's invoker (retrying
    transient faults) and searches by vector.
    """

    _observability_capability: ClassVar[SpanCapability]
    _em_invoker: BaseEMInvoker

    def __init__(
        self,
        em_invoker: BaseEMInvoker,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Keep the embedding-model invoker (unchanged), the optional field-encryption
        capability and the optional default batch size (above 0)."""
    @property
    def em_invoker(self) -> BaseEMInvoker:
        """The embedding-model invoker given at construction."""
    @abstractmethod
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Back-end storage of one batch of (chunk, vector) pairs; chunks already in
        stored form, vectors never encrypted."""
    async def _retrieve(  # type: ignore[override]
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Default text search: embed ``query`` (with retries) and await
        ``_retrieve_by_vector``; the chunks come back as stored."""
    @abstractmethod
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Back-end similarity search: the stored chunks nearest ``vector`` that match
        the filters, in the engine's order."""
    @abstractmethod
    async def ensure_index(self, **kwargs: Any) -> None:
        """Make sure the engine structure holding the vectors exists; an existing one
        is left unchanged."""
    async def retrieve(  # type: ignore[override]
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Check filters and options against the query features, await ``_retrieve`` with
        the query text and return its chunks decrypted, inside one span."""
    async def retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Check filters and options, await ``_retrieve_by_vector`` with the vector and
        return its chunks decrypted, inside one span."""
    async def _invoke_with_retry(self, invoke_func: Callable[[], Awaitable[Any]]) -> Any:
        """Await ``invoke_func()`` under the embedding retry policy; an ordinary error
        that remains becomes EmbeddingInvocationError, chained to it."""
