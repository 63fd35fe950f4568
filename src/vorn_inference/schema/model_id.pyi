"""Model identifiers."""

from pydantic import BaseModel

__all__ = ["ModelId"]

class ModelId(BaseModel):
    """Identifies a model: the provider that serves it and its name there."""

    provider: str
    """Provider serving the model."""
    name: str
    """Name of the model at the provider."""

    def __init__(self, *, provider: str, name: str) -> None: ...
    def to_string(self) -> str:
        """The text form "<provider>/<name>"."""
