# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Filter evaluation, listing, ordering, paging, deleting by filter and similarity
search of the in-memory store."""

from collections.abc import Callable, Mapping, Sequence
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.core import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.data_store.in_memory.index import InMemoryIndex

def apply_filters(chunks: list[Chunk], filters: QueryFilter) -> list[Chunk]:
    """A new list of the chunks (the same objects) that satisfy the filter tree, in order."""

def evaluate_filter(chunk: Chunk, filters: QueryFilter) -> bool:
    """Whether the chunk satisfies the filter tree.

    An empty group matches every chunk; a NOT group must hold one entry (ValueError
    "NOT condition must have exactly one filter, got N" otherwise).
    """

def _evaluate_metadata_filter(chunk: Chunk, filter: FilterClause) -> bool:
    """Whether the chunk satisfies one clause (null rules, then the operator's predicate)."""

def _get_field_value(chunk: Chunk, key: str) -> Any:
    """The chunk's value at a field path, or None."""

def get_nested_value(obj: Mapping[str, Any], key_path: str) -> Any:
    """The value at a dot-separated path of nested dictionaries, or None."""

def _compare_values(field_value: Any, filter_value: Any, comparison_func: Callable[[Any, Any], Any]) -> bool:
    """``comparison_func(field_value, filter_value)``; a TypeError or ValueError gives False."""

def _is_multi_valued(value: Any) -> bool:
    """Whether the value is an iterable collection other than text or bytes."""

def _is_in_array(field_value: Any, filter_value: Any) -> bool:
    """IN: the filter value is multi-valued and holds the field value."""

def _any_included_in_array(field_value: Any, filter_value: Any) -> bool:
    """ANY: some element of the field value is in the filter value."""

def _all_included_in_array(field_value: Any, filter_value: Any) -> bool:
    """ALL: every element of the filter value is in the field value."""

def _array_contains_value(field_value: Any, filter_value: Any) -> bool:
    """ARRAY_CONTAINS: the multi-valued field value holds the filter value (TypeError for
    a field value that is not multi-valued)."""

def _text_contains_value(field_value: Any, filter_value: Any) -> bool:
    """TEXT_CONTAINS: the filter text occurs in the field text (TypeError for other kinds)."""

def _fuzzy_match_value(field_value: Any, filter_value: Any) -> bool:
    """FUZZY: both texts, lower-cased, within max(1, len(filter) // 4) edits."""

def get_chunks_from_store(
    store: dict[str, Chunk],
    filters: QueryFilter | None = None,
    options: QueryOptions | None = None,
    index: InMemoryIndex | None = None,
) -> list[Chunk]:
    """The stored chunks that satisfy the filter, in insertion order (narrowed by the
    equality index when given), then ordered and paged by the options."""

def apply_filters_and_options(
    chunks: list[Chunk], filters: QueryFilter | None = None, options: QueryOptions | None = None
) -> list[Chunk]:
    """Filter, then order and page, a list of chunks (the list itself when neither is given)."""

def apply_query_options(chunks: list[Chunk], options: QueryOptions) -> list[Chunk]:
    """Order and page a list of chunks (the list itself when the options ask for neither).

    Ordering is stable, one key after the other. Values absent at a key go last (first
    with ``nulls="first"``) in either direction; values of different kinds order by
    kind (numbers, texts, bytes, lists, tuples, the rest) instead of failing.
    """

def get_sort_value(chunk: Chunk, order_by: str) -> Any:
    """The chunk's sort key at a field path: id, content, score (0 when absent), or a
    "metadata." path (None when absent); None for any other path."""

def find_matching_chunk_ids(store: dict[str, Chunk], filters: QueryFilter | FilterClause) -> list[str]:
    """The ids of the stored chunks that satisfy the filter, in insertion order."""

def delete_chunks_by_filters(
    store: dict[str, Chunk], filters: QueryFilter | FilterClause | None = None, index: InMemoryIndex | None = None
) -> int:
    """Remove the chunks that satisfy the filter from the store and the index; return how
    many were removed. No filter removes nothing."""

def similarity_search(
    query_vector: Sequence[float],
    store: dict[str, Chunk],
    filters: QueryFilter | None,
    options: QueryOptions | None = None,
    index: InMemoryIndex | None = None,
) -> list[Chunk]:
    """Copies of the stored chunks most similar (cosine) to the query vector, best first,
    each carrying its score; ties keep insertion order. Only a list under metadata
    "vector" counts. ``limit`` and ``offset`` page the ranking; ordering options are
    refused (ValueError)."""

def _collect_eq_clauses(filters: QueryFilter) -> list[FilterClause]:
    """The equality clauses of a group that may narrow a scan."""

def _intersect_candidate_ids(index: InMemoryIndex, eq_clauses: list[FilterClause]) -> set[str] | None:
    """A new set of the ids in every answered lookup of the clauses, or None."""
