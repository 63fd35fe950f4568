# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Type definitions for data store query filters and options."""

from collections.abc import Sequence
from typing import Any

from pydantic import BaseModel

class QueryFilter(BaseModel):
    """A filter given as a flat map from column names to the values they match.

    The record only carries the map: it has no operators, nesting or logical conditions.
    """

    conditions: dict[str, Any]
    """The conditions for filtering the query."""

class QueryOptions(BaseModel):
    """Projection, ordering and paging of a tabular query result.

    An offset needs a limit.
    """

    columns: Sequence[str] | None = None
    """The columns to include in the query result."""
    fields: Sequence[str] | None = None
    """The fields to include in the query result."""
    order_by: str | None = None
    """The column to order the query result by."""
    order_desc: bool = False
    """Whether to order the query result in descending order."""
    limit: int | None = None
    """The maximum number of rows to return."""
    offset: int | None = None
    """The number of rows to skip before returning results."""

    def validate_offset_limit(self) -> QueryOptions:
        """Reject an offset given without a limit; runs at the end of construction."""
