# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Search, paging, id collection, deletion and update against one Redis search index."""

from collections.abc import AsyncIterator, Awaitable, Callable
from re import Pattern
from typing import Any, Self

from redis.asyncio import Redis

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter, QueryOptions
from vorn_datastore.core.filters import OrderSpec
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator
from vorn_inference.schema import Vector

REDIS_SPECIAL_CHARS: str
REDIS_SPECIAL_CHARS_PATTERN: Pattern[str]

class MultiSortbyField:
    """A sort clause of several keys: ``args`` holds the field (dots as underscores)
    and ASC or DESC of each, in order, as the query builder sends them after SORTBY."""
    def __init__(self, orders: list[OrderSpec]) -> None:
        """Build ``args`` from the sort keys."""

class _PageIterator:
    """Pages of one search, fetched when asked for (async iterator)."""
    def __aiter__(self) -> Self: ...
    async def __anext__(self) -> list[Any]:
        """The next page (documents, or ids for the id retrieval)."""

class _DeletionBatches:
    """Batches of the ids a deletion removes (async iterator)."""
    def __aiter__(self) -> Self: ...
    async def __anext__(self) -> list[str]:
        """The next batch of chunk ids."""

def sanitize_key(key: str) -> str:
    """``key`` with a backslash before each reserved character and each space."""

def sanitize_value(value: Any) -> str:
    """The value's text with a backslash before each reserved character."""

def _sanitize_string(value: str, escape_spaces: bool = False) -> str:
    """``value`` with a backslash before each reserved character (and space, when asked)."""

def build_query_expression(query_translator: RedisQueryTranslator, filters: QueryFilter | None = None) -> str:
    """The query text of ``filters``, '*' for none. A failure is logged once and raised as
    ValueError or TypeError ('Invalid filter structure: ...' for other errors)."""

def build_filter_expression(query_translator: RedisQueryTranslator, filters: QueryFilter | None = None) -> str | None:
    """As ``build_query_expression``, with None for no filter."""

def normalize_field_name_for_schema(field_name: str) -> str:
    """The index field name of a dot path: every '.' becomes '_'."""

def get_filterable_field_type(field_name: str, filterable_fields: list[dict[str, Any]]) -> str | None:
    """The lower-cased type of the first configuration named ``field_name`` or
    'metadata.' + ``field_name``; None when there is none."""

def infer_filterable_fields_from_chunks(items: list[Any]) -> list[dict[str, Any]]:
    """One configuration per top-level metadata key, in first-appearance order: booleans
    TAG, numbers NUMERIC, anything else TEXT (the last chunk holding a key decides)."""

def get_filterable_fields_from_index(
    index_name: str,
    client: Any,
    cached_fields: list[dict[str, Any]] | None = None,
    excluded_fields: set[str] | None = None,
) -> list[dict[str, Any]]:
    """The configurations of an existing index, read through RedisVL over a client with the
    given client's connection settings (user, password, TLS); ``cached_fields`` when given.
    Blocking."""

def get_redis_url_from_client(client: Any) -> str:
    """A connection URL of the client's settings: user and password percent-encoded,
    'rediss://' when the pool uses TLS. It carries the password: never log it."""

def validate_chunk_list(data: Any) -> list[Any]:
    """A chunk as a list of one; a list unchanged; anything else a ValueError."""

def validate_chunk_content(chunks: list[Any]) -> None:
    """Every chunk's content must be non-blank text (ValueError)."""

def validate_metadata_fields(items: list[Any], filterable_fields: list[dict[str, Any]]) -> None:
    """Values of NUMERIC fields must be numbers (ValueError)."""

def _validate_metadata_dict(metadata: dict[str, Any], filterable_fields: list[dict[str, Any]]) -> None:
    """Values of NUMERIC fields must be numbers (ValueError)."""

def prepare_chunk_document(
    chunk: Chunk,
    filterable_fields: list[dict[str, Any]],
    include_vector: bool = False,
    vector: Vector | None = None,
    index_name: str | None = None,
) -> dict[str, Any]:
    """The hash of a chunk: id, content, metadata (JSON text), vector (packed float32, when
    included and given) and one typed field per top-level metadata key."""

def metadata_field_mapping(metadata: dict[str, Any], filterable_fields: list[dict[str, Any]]) -> dict[str, Any]:
    """The typed fields of the metadata: 'metadata_<key>' -> stored value."""

def strip_index_prefix(doc_id: str, index_name: str) -> str:
    """The id without one leading '<index>::', '<index>:', '::' or ':'."""

def get_str_value(data: dict[Any, Any], key: str, default: str = '') -> str:
    """A hash field as text (by text or byte name); ``default`` when absent or empty."""

def parse_redis_documents(docs: list[Any], logger: Any = None, index_name: str | None = None) -> list[Chunk]:
    """Chunks of full-text search documents; a document that fails, or whose metadata is
    not JSON, is logged and skipped.
    With ``index_name`` the id is the key without '<index>::' (ids may hold ':')."""

def parse_redisvl_result_to_chunks(results: list[Any], index_name: str) -> list[Chunk]:
    """Chunks of vector-search result items."""

def parse_hash_data_to_chunks(
    doc_ids: list[str], doc_data: list[dict[Any, Any]], index_name: str, logger: Any = None
) -> list[Chunk]:
    """Chunks of fetched hashes, pairwise with their ids; empty ones skipped."""

def _create_chunk_from_data(chunk_id: str, content: Any, metadata_str: Any, logger: Any = None) -> Chunk:
    """A chunk; metadata that is not JSON is warned about and left empty."""

async def execute_query(
    client: Redis,
    index_name: str,
    query_translator: RedisQueryTranslator,
    filters: QueryFilter | None = None,
    options: QueryOptions | None = None,
) -> Any:
    """Search the index: with a limit one FT.SEARCH with the options' sort and window; without
    one every match (a count, then one request or pages of 1000 in one order).

    Raises:
        ValueError: a filter that cannot be translated, or more than one order key.
    """

async def _execute_with_pagination(
    client: Redis, index_name: str, query_str: str, options: QueryOptions | None = None
) -> Any:
    """Every match of ``query_str``: a count, then one request or pages of 1000."""

async def _get_total_count(client: Redis, index_name: str, query_str: str) -> Any:
    """The search result of LIMIT 0 0 (its total)."""

async def _fetch_all_docs_paginated(
    client: Redis,
    index_name: str,
    query_str: str,
    total_count: int,
    batch_size: int,
    options: QueryOptions | None = None,
) -> list[Any]:
    """Every document of every page, in page order."""

def _paginate_query(
    client: Redis,
    index_name: str,
    query_str: str,
    batch_size: int,
    total_count: int | None = None,
    options: QueryOptions | None = None,
    no_content: bool = False,
) -> AsyncIterator[list[Any]]:
    """Pages of ``batch_size`` documents, each requested when asked for, until the total is
    reached or a page comes back short or empty."""

def retrieve_document_ids_batched(
    client: Redis,
    index_name: str,
    query_translator: RedisQueryTranslator,
    filters: QueryFilter | None = None,
    batch_size: int = 100,
) -> AsyncIterator[list[str]]:
    """The matching chunk ids, a page at a time, after one count request."""

def _extract_doc_ids(docs: list[Any], index_name: str | None = None) -> list[str]:
    """The chunk id of each document: its key without '<index>::' (without an index name,
    the text after the first '::', else after the last ':')."""

def apply_query_options(query: Any, options: QueryOptions | None = None) -> Any:
    """Set the options' sort (one key) and window (offset, limit) on ``query`` (the client
    library's search Query); returns it."""

async def check_index_exists(client: Redis, index_name: str) -> bool:
    """Whether FT.INFO of the index answers (False on any error)."""

def iter_doc_ids_for_deletion(
    client: Redis,
    index_name: str,
    query_translator: RedisQueryTranslator,
    filters: QueryFilter | None = None,
    options: QueryOptions | None = None,
) -> AsyncIterator[list[str]]:
    """Batches of the chunk ids to delete: with a limit, the one window the options give;
    without, up to 1000 ids of what still matches per batch, each searched from the
    start when asked for (delete each batch before asking for the next)."""

async def get_doc_ids_for_deletion(
    client: Redis,
    index_name: str,
    query_translator: RedisQueryTranslator,
    filters: QueryFilter | None = None,
    options: QueryOptions | None = None,
) -> list[str]:
    """Every id ``iter_doc_ids_for_deletion`` selects, in one list (without a limit, by pages
    of 1000 at growing offsets, since nothing is deleted meanwhile)."""

async def collect_document_ids(
    client: Redis,
    index_name: str,
    query_translator: RedisQueryTranslator,
    filters: QueryFilter | None = None,
    batch_size: int = 100,
) -> list[str]:
    """Every matching chunk id, through the counted id paging."""

async def delete_keys_batched(client: Redis, index_name: str, doc_ids: list[str]) -> int:
    """Delete the hashes of the ids in one transaction (one DEL); returns the number of ids."""

async def process_doc_ids_in_batches(
    client: Redis, index_name: str, doc_ids: list[str], batch_func: Any, *args: Any, batch_size: int = 100
) -> int:
    """Await ``batch_func(client, index_name, batch, *args)`` for each slice of ``batch_size``
    ids, one after another; returns the sum of the counts."""

async def fetch_hash_data_batch(client: Redis, index_name: str, doc_ids: list[str]) -> list[dict[str, Any]]:
    """The hashes of the ids (empty for a missing one), in one pipeline."""

def apply_updates_to_chunks(
    chunks: list[Chunk], update_values: dict[str, Any], filterable_fields: list[dict[str, Any]] | None = None
) -> None:
    """Apply content and metadata updates in place, after checking every merged metadata."""

async def execute_update(
    client: Redis,
    index_name: str,
    chunks: list[Chunk],
    chunk_ids: list[str],
    vectors: list[Vector] | None,
    filterable_fields: list[dict[str, Any]],
) -> None:
    """Delete the ids' hashes and write one new hash per chunk, in one transaction."""

async def process_update_batch(
    client: Redis,
    index_name: str,
    doc_ids: list[str],
    update_values: dict[str, Any],
    filterable_fields: list[dict[str, Any]],
    logger: Any = None,
    get_vectors_func: Callable[[list[Chunk]], Awaitable[list[Vector]]] | None = None,
) -> int:
    """Fetch, update and rewrite the hashes of the ids in two pipelines; a chunk keeps its
    stored vector unless a new one is given. Returns the number rewritten."""

def prepare_update_values(
    doc: dict[Any, Any], update_values: dict[str, Any], filterable_fields: list[dict[str, Any]]
) -> tuple[Any, dict[str, Any], set[str]]:
    """The new content, the merged metadata and the typed field names held before."""

def build_update_commands(
    keys: list[str],
    doc_data: list[dict[Any, Any]],
    update_values: dict[str, Any],
    filterable_fields: list[dict[str, Any]],
) -> tuple[dict[str, dict[str, Any]], dict[str, set[str]]]:
    """The fields to set per key, and the typed field names each hash held before."""

async def _process_update_batch_via_build_commands(
    client: Redis,
    index_name: str,
    doc_ids: list[str],
    update_values: dict[str, Any],
    filterable_fields: list[dict[str, Any]],
) -> int:
    """Patch the hashes of the ids field by field (id and vector untouched); returns the
    number of ids whose hash exists."""
