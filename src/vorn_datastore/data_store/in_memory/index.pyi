# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The in-memory store's opt-in equality index."""

from collections.abc import Mapping
from typing import Any

from vorn_core.schema import Chunk

class InMemoryIndex:
    """Equality index over chosen field paths: per field path and value, the ids
    of the chunks holding that value.

    It only narrows a scan: a lookup either cannot answer (``None``; the caller
    scans every chunk) or names every chunk whose recorded value equals the
    looked-up value. Texts and numbers are recorded (1, 1.0 and True are one
    key); lists, mappings and other values are not, and a lookup with one of
    them is not answered, so the index never loses a match.

    Where it pays: equality on a number field of many values. Measured on
    100,000 chunks, ``eq`` on a number with 100 or more distinct values (1% of
    the chunks or fewer) is 3-5x faster with the index; with 10 values (10%
    each) it is no faster than the scan of the field's column. ``eq`` on a text
    finds its chunks through the store's own postings, index or not, and
    ``in_``, ranges and other operators are not narrowed by it; an indexed
    field costs memory and time on every write.
    """
    def __init__(self, indexed_fields: list[str] | None = None) -> None:
        """Index the given field paths (``None`` or an empty list: index nothing)."""
    @property
    def indexed_fields(self) -> set[str]:
        """The indexed field paths (a new set on each read)."""
    @property
    def _metadata_eq_index(self) -> dict[str, dict[Any, set[str]]]:
        """Field path -> value -> set of chunk ids (a new dictionary on each read)."""
    @property
    def _chunk_to_indexed_entries(self) -> dict[str, set[tuple[str, Any]]]:
        """Chunk id -> set of (field path, value) recorded for it (a new dictionary on each read)."""
    def index_chunk(self, chunk: Chunk) -> None:
        """Record the chunk under its current values, replacing what was recorded for its id."""
    def remove_chunk(self, chunk_id: str) -> None:
        """Drop every entry of the id (none is no error)."""
    def get_candidate_ids_for_eq(self, key_path: str, value: Any) -> set[str] | None:
        """The ids of the chunks whose recorded value at ``key_path`` equals ``value`` (a new
        set), or ``None`` when the index cannot answer (field not indexed, or a value that
        is not a text or a number)."""
    def clear(self) -> None:
        """Drop every entry; the indexed field paths stay."""
    def rebuild(self, store: Mapping[str, Chunk]) -> None:
        """Replace the whole content by the entries of the chunks of ``store`` (id -> Chunk)."""

def get_chunk_field_value(chunk: Chunk, field_path: str) -> Any:
    """The chunk's value at a field path: "id", "content", "score", "metadata.<dotted
    path>" (nested mappings), or any other text naming one top-level metadata entry.
    ``None`` when absent."""

def get_nested_value(obj: Mapping[str, Any], key_path: str) -> Any:
    """The value at a dot-separated path of nested dictionaries, or ``None``."""

__all__ = [
    "InMemoryIndex",
    "get_chunk_field_value",
    "get_nested_value",
]
