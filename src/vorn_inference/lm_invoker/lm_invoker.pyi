# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The language-model invoker interface."""

from abc import ABC, abstractmethod
from typing import Any

from pydantic import BaseModel

from vorn_inference.schema import LMOutput, Message, ModelId

class BaseLMInvoker(ABC):
    """Sends chat messages to a language model.

    Subclasses implement the coroutine ``invoke``: given a list of messages it
    returns an LMOutput; with a response schema set, its ``structured_output`` is
    a record of that schema (or None when the model gave none).
    """

    _model_id: ModelId | None
    response_schema: type[BaseModel] | None
    tools: list[Any]
    """The tools the model may call (none by default)."""

    def __init__(self, model_id: ModelId | None = None) -> None:
        """Keep the identifier of the model (a ModelId, or None)."""
    @property
    def model_name(self) -> str | None:
        """The name of the model, or None when no identifier is known."""
    def set_response_schema(self, response_schema: type[BaseModel] | None) -> None:
        """Answer later calls with records of ``response_schema`` (None: plain text)."""
    @abstractmethod
    async def invoke(self, messages: list[Message]) -> LMOutput:
        """The model's answer to ``messages``."""

__all__ = [
    "BaseLMInvoker",
]
