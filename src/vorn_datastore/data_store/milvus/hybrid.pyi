# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Milvus hybrid capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from pymilvus import AsyncMilvusClient

from vorn_core.schema import Chunk
from vorn_datastore.core import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import BaseHybridCapability, EncryptionCapability, SearchConfig
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_inference.schema import Vector

DEFAULT_FULLTEXT_SUFFIX: str
DEFAULT_INDEX_TYPE: str
DEFAULT_DISTANCE_METRIC: str
INDEX_PARAMS_MAP: dict[str, dict[str, Any]]
DEFAULT_OUTPUT_FIELDS: list[str]

class MilvusHybridCapability(BaseHybridCapability):
    """Hybrid search on one Milvus collection.

    Per full-text branch the collection holds a text field (the text field itself
    when the branch names it) and "<field>_sparse_vector", which the engine fills
    by BM25 from that text; per vector branch a dense field embedded by the
    branch's invoker. A query is one search request per branch; two or more are
    fused by the engine with a WeightedRanker over the weights normalised to sum
    to 1. The collection is made by the first write that finds it missing, or by
    ``ensure_index``.

    Attributes: ``collection_name``, ``client`` (borrowed, never closed).
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    collection_name: str
    client: AsyncMilvusClient

    def __init__(
        self,
        collection_name: str,
        client: AsyncMilvusClient,
        uri: str,
        config: list[SearchConfig],
        query_field: str = 'content',
        index_type: str = 'IVF_FLAT',
        index_params: dict[str, Any] | None = None,
        default_index_params_map: dict[str, dict[str, Any]] | None = None,
        distance_metric: str = 'IP',
        id_max_length: int = 100,
        content_max_length: int = 65535,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ) -> None:
        """Keep the settings (``config`` itself, not a copy); no server call. ValueError
        "At least one SearchConfig is required for hybrid capability." for an empty
        ``config``. Needs the extra "milvus"."""
    @property
    def fulltext_configs(self) -> list[SearchConfig]:
        """The full-text entries of the configuration, in order (a new list)."""
    @property
    def vector_configs(self) -> list[SearchConfig]:
        """The vector entries of the configuration, in order (a new list)."""
    async def ensure_index(self) -> None:
        """Under the capability's lock: create the collection (its fields, BM25 functions and
        indexes; unknown dense lengths are probed with each branch's invoker) when it is
        missing, else check that it has what hybrid search needs (RuntimeError naming
        what is missing); then load it."""
    async def create(self, chunks: list[Chunk], batch_size: int | None = None, **kwargs: Any) -> None:
        """Embed the content of all chunks once per vector branch (one invoker call each),
        then store them in batches of ``batch_size`` (one upsert per batch)."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Upsert one batch with the vectors of ``dense_vectors`` (chunk id -> field -> vector)."""
    async def _create_from_vector(
        self, chunks: list[Chunk], dense_vectors: dict[str, list[tuple[Chunk, Vector]]] | None, **kwargs: Any
    ) -> None:
        """Upsert one batch with the caller's (chunk, vector) pairs per dense field."""
    async def _retrieve(
        self,
        query: str,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Embed the query once per vector branch, then search every branch."""
    async def _retrieve_by_vector(
        self,
        query: str | None = None,
        dense_vectors: dict[str, Vector] | None = None,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """One request per BM25 branch (when there is query text) and per dense branch with a
        vector; one plain search, or a weighted hybrid search for two or more. Every
        branch and the fusion are asked for offset + limit hits (limit 10 when unset or
        0) and the page after the offset is kept. Scores are the engine's distances."""
    async def update(
        self,
        update_values: dict[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Re-embed every dense field when the update carries text ("content" or a
        full-text field), then update the matching records."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Rewrite text, full-text fields, vectors and merged metadata of every matching
        record by partial upserts in batches."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete by the filter, or the selection its options make; nothing without a filter."""
    async def _clear(self, max_iterations: int | None = None, **kwargs: Any) -> None:
        """Delete every record of the collection, in bounded rounds."""
    async def _get_chunk_embeddings(self, chunks: list[Chunk]) -> dict[str, dict[str, Vector]]:
        """Chunk id -> dense field -> vector, one invoker call per vector branch."""
    async def _ensure_vector_dimensions(self) -> None:
        """Probe (with the text "test") each dense field whose length is unknown."""
    async def _set_dimensions_from_dense_vectors(self, dense_vectors: dict[str, list[tuple[Chunk, Vector]]]) -> None:
        """Record each field's length from its first pair, then probe the others."""
    def _dense_vectors_to_id_map(
        self, dense_vectors: dict[str, list[tuple[Chunk, Vector]]]
    ) -> dict[str, dict[str, Vector]]:
        """The pairs as chunk id -> field -> vector."""
    async def _prepare_index_params(self, milvus_client_cls: type) -> Any:
        """The sparse and dense indexes, prepared without a connection."""
    def _build_fulltext_requests(
        self, ann_search_request_cls: type, query: str | None, filter_expr: str | None, limit: int
    ) -> tuple[list[Any], list[float]]:
        """The BM25 requests (none without query text) and their weights."""
    def _build_vector_requests(
        self, ann_search_request_cls: type, dense_vectors: dict[str, Vector] | None, filter_expr: str | None, limit: int
    ) -> tuple[list[Any], list[float]]:
        """The dense requests of the branches given a vector, and their weights."""
    def _normalize_hybrid_weights(self, weights: list[float]) -> list[float]:
        """The weights divided by their sum; ValueError for a negative weight or a sum of 0."""
    async def _embed_contents_for_vector_config(
        self, vector_config: SearchConfig, contents: list[str], expected_count: int
    ) -> list[Vector]:
        """One invoker call for all texts, shape and length checked."""
    def _add_fulltext_schema_fields(
        self, schema: Any, data_type_cls: Any, function_cls: Any, function_type_cls: Any
    ) -> None:
        """Text fields, sparse fields and BM25 functions of the full-text branches."""
    def _add_vector_schema_fields(self, schema: Any, data_type_cls: Any) -> None:
        """The dense fields, of the recorded lengths."""
    def _add_fulltext_indexes(self, index_params_obj: Any) -> None:
        """SPARSE_INVERTED_INDEX (BM25) on every sparse field."""
    def _add_vector_indexes(self, index_params_obj: Any) -> None:
        """The dense index type, metric and parameters on every dense field."""
    def _resolve_vector_index_params(self) -> dict[str, Any]:
        """``index_params`` when given (even empty), else the defaults of the index type."""
    def _build_entities(
        self, chunks: list[Chunk], dense_vectors_by_id: dict[str, dict[str, Vector]]
    ) -> list[dict[str, Any]]:
        """One entity per chunk; ValueError naming the first missing dense vector."""
    async def _enrich_update_values_with_embeddings(self, update_values: dict[str, Any]) -> dict[str, Any]:
        """A copy of the values with every dense field re-embedded when text changes."""
    def _convert_search_results_to_chunks(self, results: Any) -> list[Chunk]:
        """The hits of the first query as chunks, in the engine's order."""
    def _update_output_fields(self) -> list[str]:
        """The fields an update reads back: id, the text field, metadata, full-text and dense fields."""
    def _coerce_embedding_items(self, embeddings: Any) -> list[Any]:
        """The items of a list or tuple result (ValueError otherwise or when empty)."""
    def _coerce_embedding_batch(self, embeddings_list: list[Any], expected_count: int) -> list[Vector]:
        """Nested items as new lists, or a flat list as one vector (only for one text)."""
    def _extract_hit_value(self, hit: Any, attribute: str) -> Any:
        """A non-None attribute of the hit, else its mapping value, else None."""
    def _extract_hit_entity(self, hit: Any) -> Any:
        """The hit's entity (a flat mapping hit is its own entity)."""
    def _coerce_chunk_id(self, hit_id: Any) -> str:
        """The id as text; ValueError when it is missing."""
    def _coerce_hit_score(self, distance: Any) -> float | None:
        """The distance as a float (None stays None); ValueError for anything not a number."""
    def _coerce_chunk_metadata(self, metadata: Any) -> dict[str, Any]:
        """The metadata mapping; ValueError for anything else."""
    def _sparse_field_name(self, fulltext_field: str) -> str:
        """The sparse field of a full-text field: ``<field>_sparse_vector``."""
    async def _validate_existing_collection(self) -> None:
        """RuntimeError when the collection lacks a field, an analyser or an index hybrid search needs."""
    def _normalize_single_embedding(self, embedding: Any) -> Vector:
        """One vector from an invoker result for one text."""
    def _normalize_batch_embeddings(self, embeddings: Any, expected_count: int) -> list[Vector]:
        """Exactly ``expected_count`` vectors from an invoker result."""
    def _validate_embedding_dimensions(self, field_name: str, embeddings: list[Vector]) -> None:
        """ValueError when the vectors differ in length or from the recorded length."""
