# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Helper functions for constructing OrderSpec instances."""

from typing import Literal

from vorn_datastore.core.filters.schema import OrderSpec

def asc(field: str, nulls: Literal["first", "last"] | None = None) -> OrderSpec:
    """Return an ascending OrderSpec on ``field``; ``nulls`` is "first", "last" or None."""

def desc(field: str, nulls: Literal["first", "last"] | None = None) -> OrderSpec:
    """Return a descending OrderSpec on ``field``; ``nulls`` is "first", "last" or None."""
