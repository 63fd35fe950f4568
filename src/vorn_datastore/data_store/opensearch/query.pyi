# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Search building and deletion helpers of the OpenSearch back end."""

from typing import Any

from opensearchpy import AsyncOpenSearch

from vorn_datastore.core import QueryFilter

def create_search_with_filters(
    client: AsyncOpenSearch,
    index_name: str,
    filters: QueryFilter | None = None,
    exclude_fields: list[str] | None = None,
) -> Any:
    """A search on the index, with the translated filter as its query and the source
    fields ``exclude_fields`` left out."""

def apply_filter_query_to_search(search: Any, main_query: Any, filters: QueryFilter | None = None) -> Any:
    """The search with ``main_query`` as its query and the translated filter beside it as
    a non-scoring filter."""

async def delete_by_query(
    client: AsyncOpenSearch, index_name: str, filters: QueryFilter | None = None, **kwargs: Any
) -> Any:
    """Delete the documents matching the filter by one delete by query (refresh true
    unless given) and return the engine's answer; nothing is sent and None returned
    when the filter constrains nothing."""

async def delete_by_id(client: AsyncOpenSearch, index_name: str, ids: str | list[str], **kwargs: Any) -> None:
    """Delete the documents with these ids by one delete by query; keywords become
    request parameters (no refresh of its own)."""

__all__ = [
    "create_search_with_filters",
    "apply_filter_query_to_search",
    "delete_by_query",
    "delete_by_id",
]
