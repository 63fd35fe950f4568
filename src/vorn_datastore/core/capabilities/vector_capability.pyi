# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The vector capability base."""

from abc import abstractmethod
from collections.abc import Awaitable, Callable, Iterable, Mapping
from typing import Any, ClassVar

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.core.filters import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.observability import SpanCapability
from vorn_inference.em_invoker import BaseEMInvoker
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

    _observability_capability: ClassVar[SpanCapability] = SpanCapability.VECTOR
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
    async def _retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Default text search: embed ``query`` (with retries), take the one vector of
        the output (a bare vector or a one-element list of one, else ValueError) and
        await ``_retrieve_by_vector``; the chunks come back as stored."""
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
    async def create(self, data: Chunk | Iterable[Chunk], batch_size: int | None = None, **kwargs: Any) -> None:
        """Embed and store one chunk or an iterable of chunks, in batches (one embedding
        request per batch, from the plaintext content), each encrypted and handed to
        ``_create_from_vector`` inside one span. Nothing to store returns at once."""
    async def retrieve(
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
    async def create_from_vector(
        self, chunk_vectors: list[tuple[Chunk, Vector]] | None, batch_size: int | None = None, **kwargs: Any
    ) -> None:
        """Store (chunk, vector) pairs with the caller's vectors, in batches, each
        encrypted and handed to ``_create_from_vector`` inside one span."""
    async def _prepare_update_values(self, update_values: Mapping[str, Any]) -> Mapping[str, Any]:
        """A copy of the update values with the vector of new content added under
        "vector" (unless the values carry a vector of their own)."""
    async def _generate_refreshed_vector(self, update_values: Mapping[str, Any]) -> Vector | None:
        """The vector of the plaintext of new, non-blank content, or None when there is
        no content or a vector is given."""
    async def _create_with_vectors(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Embed one batch (one request), check the output into one vector per chunk and
        hand the pairs, chunks encrypted when encryption is on, to ``_create_from_vector``."""
    @staticmethod
    def _normalize_invoker_vectors(vectors: Any, chunk_count: int) -> list[Vector]:
        """Exactly one vector per chunk from the embedder's output, or ValueError."""
    @staticmethod
    def _normalize_single_chunk_vectors(vectors: list[Any]) -> list[Vector]:
        """A bare numeric vector or a one-element list of one, as a one-element list."""
    @staticmethod
    def _normalize_multi_chunk_vectors(vectors: list[Any], chunk_count: int) -> list[Vector]:
        """A list of exactly ``chunk_count`` numeric vectors."""
    @staticmethod
    def _is_numeric_vector(values: Any) -> bool:
        """Whether ``values`` is a non-empty list of ints and floats."""
    async def _create_from_vector_with_encryption(
        self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any
    ) -> None:
        """Encrypt the chunks of one batch of pairs (when encryption is on) and hand the
        pairs to ``_create_from_vector``."""
    def _get_decrypted_content_for_embedding(self, content: Any) -> str:
        """The text to embed for update content: decrypted when content is an encrypted field."""
    async def _invoke_with_retry(self, invoke_func: Callable[[], Awaitable[Any]]) -> Any:
        """Await ``invoke_func()`` under the embedding retry policy; an ordinary error
        that remains becomes EmbeddingInvocationError, chained to it."""
