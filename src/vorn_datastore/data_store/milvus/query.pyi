# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Query, update, delete and clear helpers for Milvus collections."""

from logging import Logger
from typing import Any

from pymilvus import AsyncMilvusClient

from vorn_core.schema import Chunk
from vorn_datastore.core import QueryFilter, QueryOptions
from vorn_datastore.data_store.milvus.query_translator import MilvusQueryTranslator

CLEAR_BATCH_SIZE: int
DEFAULT_MAX_CLEAR_ITERATIONS: int
logger: Logger

async def execute_query(
    client: AsyncMilvusClient,
    collection_name: str,
    query_field: str,
    filters: QueryFilter | None = None,
    options: QueryOptions | None = None,
    query_translator: MilvusQueryTranslator | None = None,
    **kwargs: Any,
) -> list[dict[str, Any]]:
    """The rows matching the filter, with "id", the query field and "metadata". With
    options, their limit is the server's; without a limit every match is read, in
    pages, so the empty expression never goes out without a limit. Order and offset
    are not sent (``apply_query_options`` applies them)."""

def convert_query_results_to_chunks(results: list[dict[str, Any]], query_field: str) -> list[Chunk]:
    """One Chunk per row: id and content as text, metadata (an empty dict for none)."""

async def query_update_records(
    client: AsyncMilvusClient,
    collection_name: str,
    filters: QueryFilter | None,
    query_translator: MilvusQueryTranslator,
    output_fields: list[str],
    logger: Logger,
) -> list[dict[str, Any]] | None:
    """The rows an update rewrites, or None (logged) for no filter, no expression or no match."""

def prepare_update_entities(
    results: list[dict[str, Any]], update_values: dict[str, Any], query_field: str
) -> list[dict[str, Any]]:
    """Per row: "id", the query field (the new "content" when given) and the merged metadata."""

async def clear_collection(
    client: AsyncMilvusClient, collection_name: str, max_iterations: int = 10000, **kwargs: Any
) -> None:
    """Delete every record in rounds of at most CLEAR_BATCH_SIZE ids; a warning when the
    rounds run out first. ``kwargs`` reach the deletes."""

async def delete_by_filter(
    client: AsyncMilvusClient,
    collection_name: str,
    filters: QueryFilter | None,
    query_translator: MilvusQueryTranslator,
    **kwargs: Any,
) -> None:
    """One delete by the filter's expression; nothing without one."""

async def delete_by_ids(
    client: AsyncMilvusClient, collection_name: str, chunks: list[Chunk], logger: Logger, **kwargs: Any
) -> None:
    """One delete of the chunks' ids; a log record when there are none."""

async def delete_with_options(
    client: AsyncMilvusClient,
    collection_name: str,
    query_field: str,
    filters: QueryFilter | None,
    options: QueryOptions,
    query_translator: MilvusQueryTranslator,
    logger: Logger,
    **kwargs: Any,
) -> None:
    """Read every match, select by the options' order, offset and limit, delete the
    selection by id."""

def apply_query_options(chunks: list[Chunk], options: QueryOptions) -> list[Chunk]:
    """Order (stable, the first spec primary; nulls last unless ``nulls="first"``), then
    skip the offset and cut at the limit. The list itself when nothing applies."""

__all__ = [
    "CLEAR_BATCH_SIZE",
    "DEFAULT_MAX_CLEAR_ITERATIONS",
    "apply_query_options",
    "execute_query",
    "convert_query_results_to_chunks",
    "query_update_records",
    "prepare_update_entities",
    "clear_collection",
    "delete_by_filter",
    "delete_by_ids",
    "delete_with_options",
]
