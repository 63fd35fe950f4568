# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Milvus data store."""

from typing import Any

from pymilvus import AsyncMilvusClient

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.core.capabilities import SearchConfig
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.milvus.fulltext import MilvusFulltextCapability
from vorn_datastore.data_store.milvus.hybrid import MilvusHybridCapability
from vorn_datastore.data_store.milvus.vector import MilvusVectorCapability
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

DEFAULT_ID_MAX_LENGTH: int
DEFAULT_CONTENT_MAX_LENGTH: int

class MilvusDataStore(BaseDataStore):
    """Data store over one Milvus server and one default collection.

    The constructor makes the one ``AsyncMilvusClient`` that the store and every
    capability it registers share (nothing closes it). Registering a capability
    contacts no server: collections and indexes are made by the capabilities,
    on their first write or by their ``ensure_index``.
    """

    uri: str
    token: str | None
    collection_name: str
    timeout: int
    id_max_length: int
    content_max_length: int
    client: AsyncMilvusClient

    def __init__(
        self,
        uri: str,
        collection_name: str,
        token: str | None = None,
        timeout: int = 30,
        id_max_length: int = 100,
        content_max_length: int = 65535,
    ) -> None:
        """Keep the settings and make the client (``uri`` and ``timeout``, and ``token``
        when it is not None). Needs the extra "milvus"."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text, hybrid and vector (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of records of the store's collection, or of those matching the
        filter, counted by the server (``count(*)``; deleted records do not count).
        Failures raise RuntimeError "Failed to get size: ..."."""
    @property
    def fulltext(self) -> MilvusFulltextCapability:
        """The registered full-text capability."""
    @property
    def vector(self) -> MilvusVectorCapability:
        """The registered vector capability."""
    @property
    def hybrid(self) -> MilvusHybridCapability:
        """The registered hybrid capability."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> MilvusDataStore:
        """Encrypt these fields of every capability with the encryptor; returns the store."""
    def with_fulltext(
        self, collection_name: str | None = None, query_field: str = 'content', default_batch_size: int | None = None
    ) -> MilvusDataStore:
        """Register the full-text capability on ``collection_name`` (the store's when None or
        empty), its text in ``query_field``; returns the store."""
    def with_vector(
        self,
        em_invoker: BaseEMInvoker,
        collection_name: str | None = None,
        dimension: int | None = None,
        distance_metric: str = 'L2',
        vector_field: str = 'dense_vector',
        index_type: str = 'IVF_FLAT',
        index_params: dict[str, Any] | None = None,
        query_field: str = 'content',
        default_batch_size: int | None = None,
    ) -> MilvusDataStore:
        """Register the vector capability; a collection it makes gets ``index_type`` (with
        ``index_params``) and the text field ``query_field``. Without ``dimension`` it is
        read from the existing collection (at once, or at the first operation when called
        inside a running event loop). Returns the store."""
    def with_hybrid(
        self,
        config: list[SearchConfig],
        collection_name: str | None = None,
        query_field: str = 'content',
        index_type: str = 'IVF_FLAT',
        index_params: dict[str, Any] | None = None,
        distance_metric: str = 'IP',
        default_batch_size: int | None = None,
    ) -> MilvusDataStore:
        """Register the hybrid capability (one search branch per ``config`` entry) on
        ``collection_name`` (the store's when None or empty), its text in ``query_field``;
        a collection it makes gets ``index_type`` (with ``index_params``) and
        ``distance_metric`` on every dense field. Returns the store."""
    def _initialize_hybrid_capabilities(self, config: list[SearchConfig], **kwargs: Any) -> MilvusHybridCapability:
        """The hybrid capability from the builder's values (``collection_name``, ``client``
        and ``uri`` required)."""
    async def _infer_dimension_from_collection(self, collection_name: str, vector_field: str) -> int:
        """The dimension of ``vector_field`` in the existing collection."""
    def _initialize_vector_capabilities(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> MilvusVectorCapability:
        """The vector capability from the builder's values (``collection_name``, ``client``
        and ``dimension`` required)."""
    @classmethod
    def translate_query_filter(cls, query_filter: FilterClause | QueryFilter | None = None) -> str | None:
        """The Milvus expression of the filter; None for no filter or one without entries."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> MilvusFulltextCapability:
        """The full-text capability from the builder's values (``collection_name``, ``client``
        and ``uri`` required)."""

__all__ = [
    "DEFAULT_ID_MAX_LENGTH",
    "DEFAULT_CONTENT_MAX_LENGTH",
    "MilvusDataStore",
]
