# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Helpers of the in-memory back end."""

from typing import Any

from vorn_datastore.core.capabilities.data_store_capability import (
    create_updated_chunk as create_updated_chunk,
    is_empty_delete_request as is_empty_delete_request,
)

def validate_cache_key(key: Any) -> None:
    """Refuse a cache key that is not text (TypeError) or is blank (ValueError)."""

__all__ = [
    "create_updated_chunk",
    "is_empty_delete_request",
    "validate_cache_key",
]
