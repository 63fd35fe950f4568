# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The chunk record."""

from typing import Any

from pydantic import BaseModel

class Chunk(BaseModel):
    """One stored text unit: an identifier, its content, metadata and, on retrieval, a score."""

    id: str = ...
    """Identifier of the chunk; a fresh UUID when not given."""
    content: str | None
    """Content of the chunk."""
    metadata: dict[str, Any] = ...
    """Metadata of the chunk; None is taken as an empty mapping."""
    score: float | None = None
    """Relevance score set by a retrieval, or None."""

    @classmethod
    def _id_or_new(cls, value: Any) -> Any: ...
    @classmethod
    def _metadata_or_empty(cls, value: Any) -> Any: ...

__all__ = [
    "Chunk",
]
