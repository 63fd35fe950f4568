# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Native filter tree hooks for tests (private)."""

from typing import Any

from vorn_datastore.core.filters.schema import FilterClause, QueryFilter

def to_native_dict(filter: FilterClause | QueryFilter) -> dict[str, Any]:
    """Convert a filter record to the native tree and back to a plain mapping."""
