# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A language-model invoker presented to LlamaIndex as its chat model."""

from collections.abc import Sequence
from typing import Any, NoReturn

from llama_index.core.base.llms.types import (
    ChatMessage,
    ChatResponse,
    CompletionResponse,
    LLMMetadata,
    MessageRole as LlamaIndexMessageRole,
)
from llama_index.core.llms import LLM

from vorn_inference.lm_invoker import BaseLMInvoker
from vorn_inference.schema import LMOutput, Message, MessageRole

ROLE_MAPPING: dict[LlamaIndexMessageRole, MessageRole]
"""The sibling role of each framework message role; an unknown role is the user's."""

class LlamaIndexLMInvokerAdapter(LLM):
    """The framework's chat model over a language-model invoker: every chat is one
    ``invoke`` of the invoker, its answer shaped as the framework's chat response.
    ``chat`` runs ``achat`` to completion, on the running loop (made re-entrant) or,
    with none in the thread, through ``asyncio.run``. Completion and streaming are
    refused."""

    lm_invoker: BaseLMInvoker
    """The underlying LM invoker instance"""

    def __init__(self, lm_invoker: BaseLMInvoker, **kwargs: Any) -> None:
        """Chat through ``lm_invoker``; further keyword arguments reach the framework's base."""
    @property
    def metadata(self) -> LLMMetadata:
        """A chat model named as the invoker's model, calling functions when the invoker has
        tools; built anew at each read."""
    def _convert_llama_index_messages_to_vorn_messages(self, messages: Sequence[ChatMessage]) -> list[Message]:
        """One sibling message per framework message, in order: the role through
        ``ROLE_MAPPING`` (the user's when unknown), the content as the one text item
        (empty when it has none)."""
    def _convert_vorn_output_to_chat_response(self, output: str | LMOutput, delta: str | None = None) -> ChatResponse:
        """The assistant's chat response of an invoker answer; ``raw`` holds an answer
        record's text, token usage and finish details (None for a plain text)."""
    def chat(self, messages: Sequence[ChatMessage], **kwargs: Any) -> ChatResponse:
        """``achat`` run to completion."""
    def complete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> CompletionResponse:
        """Refused.

        Raises:
            NotImplementedError: always.
        """
    def stream_chat(self, messages: Sequence[ChatMessage], **kwargs: Any) -> NoReturn:
        """Refused.

        Raises:
            NotImplementedError: always.
        """
    def stream_complete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> NoReturn:
        """Refused.

        Raises:
            NotImplementedError: always.
        """
    async def achat(self, messages: Sequence[ChatMessage], **kwargs: Any) -> ChatResponse:
        """The invoker's answer to ``messages`` as a chat response. Only the keyword
        ``hyperparameters`` reaches the invoker (None when absent)."""
    async def acomplete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> CompletionResponse:
        """Refused when awaited.

        Raises:
            NotImplementedError: always.
        """
    def astream_chat(self, messages: Sequence[ChatMessage], **kwargs: Any) -> NoReturn:
        """Refused at the call.

        Raises:
            NotImplementedError: always.
        """
    def astream_complete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> NoReturn:
        """Refused at the call.

        Raises:
            NotImplementedError: always.
        """
    @classmethod
    def class_name(cls) -> str:
        """The name the framework knows this model by."""

__all__ = [
    "LlamaIndexLMInvokerAdapter",
    "ROLE_MAPPING",
]
