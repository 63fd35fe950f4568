"""The chunk record."""

from typing import Any

from pydantic import BaseModel

__all__ = ["Chunk"]

class Chunk(BaseModel):
    """One stored text unit: an identifier, its content, metadata and, on retrieval, a score."""

    id: str
    """Identifier of the chunk; a fresh UUID when not given (or given as None)."""
    content: str | None
    """Content of the chunk."""
    metadata: dict[str, Any]
    """Metadata of the chunk; None is taken as an empty mapping."""
    score: float | None
    """Relevance score set by a retrieval, or None."""

    def __init__(
        self,
        *,
        id: str | None = ...,
        content: str | None,
        metadata: dict[str, Any] | None = ...,
        score: float | None = None,
    ) -> None: ...
