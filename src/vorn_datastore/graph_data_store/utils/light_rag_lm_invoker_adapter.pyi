# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A language-model invoker presented to LightRAG as its model function."""

from typing import Any

from vorn_inference.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Message

class LightRAGLMInvokerAdapter:
    """LightRAG's language-model function over a language-model invoker: the system
    prompt, the chat history and the prompt become one list of messages, sent in
    one ``invoke``; the answer's text comes back."""

    _lm_invoker: BaseLMInvoker
    """The wrapped invoker (referred to, not owned)."""

    def __init__(self, lm_invoker: BaseLMInvoker) -> None:
        """Answer through ``lm_invoker``."""
    async def __call__(
        self,
        prompt: str,
        system_prompt: str | None = None,
        history_messages: list[dict[str, Any]] | None = None,
        **kwargs: Any,
    ) -> str:
        """The model's answer text.

        History entries whose role is "developer" are rewritten in place to the system
        role. Further keyword arguments are accepted and not passed on.
        """
    def __deepcopy__(self, memo: dict[int, Any]) -> LightRAGLMInvokerAdapter:
        """A new adapter that shares this adapter's invoker."""
    def _format_lm_invoker_prompt(
        self, prompt: str, system_prompt: str | None = None, history_messages: list[dict[str, Any]] | None = None
    ) -> list[Message]:
        """The messages of one call: the system prompt, the history, then the prompt."""
    def _format_lm_invoker_history_messages(
        self, history_messages: list[dict[str, Any]] | None = None
    ) -> list[Message]:
        """One message per history entry; "developer" roles become the system role in place."""

__all__ = [
    "LightRAGLMInvokerAdapter",
]
