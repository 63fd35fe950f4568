# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A language-model invoker presented to the Graphiti engine as its language-model client."""

from typing import Any

from graphiti_core.llm_client import LLMClient
from graphiti_core.llm_client.config import ModelSize
from pydantic import BaseModel

from vorn_inference.lm_invoker import BaseLMInvoker

class GraphitiLMInvokerAdapter(LLMClient):
    """The engine's language-model client over a language-model invoker. Requests
    with a response model go through a copy of the invoker configured for that
    model (made once per model class); the answer is the record's fields as a
    mapping, or the text under "content"."""

    _base_lm_invoker: BaseLMInvoker
    """The wrapped invoker; the template of every configured copy."""
    _invoker_pool: dict[type[BaseModel], BaseLMInvoker]
    """The configured copy of each response model."""

    def __init__(self, lm_invoker: BaseLMInvoker) -> None:
        """Answer through ``lm_invoker``."""
    def set_tracer(self, tracer: Any) -> None:
        """Accepted and ignored: no spans are opened."""
    def _get_or_create_invoker(self, response_model: type[BaseModel] | None = None) -> BaseLMInvoker:
        """The base invoker without a response model, else the copy configured for it."""
    async def _generate_response(
        self,
        messages: list[Any],
        response_model: type[BaseModel] | None = None,
        max_tokens: int = 16384,
        model_size: ModelSize = ModelSize.medium,
    ) -> dict[str, Any]:
        """The answer to the engine's messages: the structured record's fields, or
        ``{"content": text}``. ``max_tokens`` and ``model_size`` are not used.

        Raises:
            KeyError: a message role other than system, user or assistant.
        """
    def _get_empty_model_dict(self, response_model: type[BaseModel]) -> dict[str, Any]:
        """The defaults of ``response_model`` as a mapping (empty when they cannot be made)."""
    async def generate(self, prompt: str, response_model: type[BaseModel]) -> BaseModel:
        """A record of ``response_model`` answering ``prompt``."""

__all__ = [
    "GraphitiLMInvokerAdapter",
]
