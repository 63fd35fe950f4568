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

    def __init__(self, *, conditions: dict[str, Any], **data: Any) -> None: ...

class QueryOptions(BaseModel):
    """Projection, ordering and paging of a tabular query result.

    An offset needs a limit.
    """

    columns: Sequence[str] | None
    """The columns to include in the query result."""
    fields: Sequence[str] | None
    """The fields to include in the query result."""
    order_by: str | None
    """The column to order the query result by."""
    order_desc: bool
    """Whether to order the query result in descending order."""
    limit: int | None
    """The maximum number of rows to return."""
    offset: int | None
    """The number of rows to skip before returning results."""

    def __init__(
        self,
        *,
        columns: Sequence[str] | None = None,
        fields: Sequence[str] | None = None,
        order_by: str | None = None,
        order_desc: bool = False,
        limit: int | None = None,
        offset: int | None = None,
        **data: Any,
    ) -> None: ...
    def validate_offset_limit(self) -> QueryOptions:
        """Reject an offset given without a limit; runs at the end of construction."""
