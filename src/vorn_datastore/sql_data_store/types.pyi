# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The row filter and read options of the relational store."""

from collections.abc import Sequence
from typing import Any

from pydantic import BaseModel

class QueryFilter(BaseModel):
    """Equality conditions on columns, all of which must hold."""

    conditions: dict[str, Any]
    """Column name to the value the column must equal."""

class QueryOptions(BaseModel):
    """How a read shapes its result."""

    columns: Sequence[str] | None = None
    """The columns to return; None or empty returns all columns."""
    order_by: str | None = None
    """The one column to sort by; None or empty sorts nothing."""
    order_desc: bool = False
    """Sort descending instead of ascending."""
    limit: int | None = None
    """The greatest number of rows to return; None or 0 returns all rows."""
