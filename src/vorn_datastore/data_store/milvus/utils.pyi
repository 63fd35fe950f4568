# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Utility functions for Milvus data store implementations."""

from enum import IntEnum
from typing import Any

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec

class NullBucket(IntEnum):
    """Bucket mapping for null value positioning during sort."""

    LOWER = -1
    HIGHER = 1

class TypePriority(IntEnum):
    """Priority mapping for sorting different types to prevent mixed-type comparison errors."""

    BOOLEAN = 1
    NUMBER = 2
    STRING = 3
    OTHER = 4

def create_base_schema(client: Any, query_field: str, id_max_length: int, content_max_length: int) -> Any:
    """The base collection schema from the client's ``create_schema()``: "id" (VARCHAR
    primary key, no auto id), the query field (VARCHAR) and "metadata" (JSON).
    Failures raise RuntimeError "Failed to create base schema: ..."."""

def merge_metadata(current: dict[str, Any], updates: dict[str, Any]) -> dict[str, Any]:
    """A new dict: ``current``'s entries, then ``updates``' (one level deep; a nested map
    is replaced whole, None is kept as a value)."""

def prepare_metadata_updates(update_values: dict[str, Any]) -> dict[str, Any]:
    """The metadata an update sets: its "metadata" map, then every top-level key other
    than "content", "metadata" and "vector" (these win)."""

def extract_entity_field(entity: Any, field_name: str, default: Any) -> Any:
    """A hit entity's field: a non-None attribute of that name, else the mapping's value
    (None when present as None), else ``default``."""

def get_nested_value(obj: dict[str, Any], key_path: str) -> Any:
    """The value at a dot-separated path of nested dicts, or None."""

def _get_sort_key(chunk: Chunk, spec: OrderSpec) -> tuple[int, int, str, Any]:
    """(null bucket, type bucket, type name, value): nulls and value kinds never meet."""

def get_null_bucket(spec: OrderSpec) -> int:
    """LOWER or HIGHER, so that nulls come first only with ``nulls="first"``."""

def get_type_bucket(value: Any) -> int:
    """BOOLEAN, NUMBER, STRING or OTHER (booleans tested first)."""

def extract_sort_field_value(chunk: Chunk, field: str) -> Any:
    """The sort value of "id", "content", "score" (None and 0 give 0) or a
    "metadata." path; None for anything else."""

def get_sort_value(chunk: Chunk, order_by: str) -> Any:
    """The same as ``extract_sort_field_value``."""

__all__ = [
    "NullBucket",
    "TypePriority",
    "create_base_schema",
    "merge_metadata",
    "prepare_metadata_updates",
    "extract_entity_field",
    "get_nested_value",
    "get_null_bucket",
    "get_type_bucket",
    "extract_sort_field_value",
    "get_sort_value",
]
