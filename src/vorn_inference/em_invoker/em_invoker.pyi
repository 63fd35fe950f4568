# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The embedding-model invoker interface."""

from abc import ABC, abstractmethod
from typing import overload

from vorn_inference.schema import ModelId, Vector

class BaseEMInvoker(ABC):
    """Turns texts into embeddings.

    Subclasses implement the coroutine ``invoke``: given one text it returns one
    vector; given a list of texts, one vector per text in the same order.
    """

    _model_id: ModelId | None

    def __init__(self, model_id: ModelId | None = None) -> None:
        """Keep the identifier of the model (a ModelId, or None)."""
    @property
    def model_id(self) -> ModelId | None:
        """The identifier of the model, or None."""
    @property
    def model_name(self) -> str | None:
        """The name of the model, or None when no identifier is known."""
    @overload
    @abstractmethod
    async def invoke(self, text_or_texts: str) -> Vector:
        """One vector for one text, or one vector per text (in order) for a list of texts."""
    @overload
    @abstractmethod
    async def invoke(self, text_or_texts: list[str]) -> list[Vector]: ...

__all__ = [
    "BaseEMInvoker",
]
