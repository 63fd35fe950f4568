# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Model identifiers."""

from typing import Any

from pydantic import BaseModel

class ModelId(BaseModel):
    """Identifies a model: the provider that serves it and its name there."""

    provider: str
    """Provider serving the model."""
    name: str
    """Name of the model at the provider."""

    def to_string(self) -> str:
        """The text form "<provider>/<name>"."""
    def __hash__(self: Any) -> int: ...

__all__ = [
    "ModelId",
]
