# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Search building, filtering and deletion helpers of the Elasticsearch back end."""

from typing import Any

from elasticsearch import AsyncElasticsearch
from elasticsearch.dsl import AsyncSearch
from elasticsearch.dsl.query import Query

from vorn_datastore.core import QueryFilter, QueryOptions

def translate_filter(filters: QueryFilter | None) -> Query | None:
    """The engine query of the filter, or None when it constrains nothing."""

def apply_filters_and_options(
    search: AsyncSearch, filters: QueryFilter | None = None, options: QueryOptions | None = None
) -> AsyncSearch:
    """The search with the translated filter as (part of) its query, then the options'
    window, source fields and order."""

def create_search_with_filters(
    client: AsyncElasticsearch,
    index_name: str,
    filters: QueryFilter | None = None,
    exclude_fields: list[str] | None = None,
) -> AsyncSearch:
    """A search on the index, with the translated filter as its query and the source
    fields ``exclude_fields`` left out."""

def apply_filter_query_to_search(
    search: AsyncSearch, main_query: Query, filters: QueryFilter | None = None
) -> AsyncSearch:
    """The search with ``main_query`` as its query and the translated filter beside it as
    a non-scoring filter."""

async def delete_by_query(
    client: AsyncElasticsearch, index_name: str, filters: QueryFilter | None = None, **kwargs: Any
) -> Any:
    """Delete the documents matching the filter by one delete by query (refresh true
    unless given) and return the engine's answer; nothing is sent and None returned
    when the filter constrains nothing."""

async def delete_by_id(client: AsyncElasticsearch, index_name: str, ids: str | list[str], **kwargs: Any) -> None:
    """Delete the documents with these ids by one delete by query; keywords become
    request parameters (no refresh of its own)."""

__all__ = [
    "translate_filter",
    "apply_filters_and_options",
    "create_search_with_filters",
    "apply_filter_query_to_search",
    "delete_by_query",
    "delete_by_id",
]
