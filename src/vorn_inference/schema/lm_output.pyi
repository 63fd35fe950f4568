# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Language-model answers."""

from typing import Any

from pydantic import BaseModel

class TokenUsage(BaseModel):
    """The tokens one model call used."""

    input_tokens: int = 0
    """Tokens of the prompt."""
    output_tokens: int = 0
    """Tokens of the answer."""

class LMOutput(BaseModel):
    """A language model's answer: its text and, when a response schema was set, the structured record."""

    text: str = ''
    """The answer text."""
    structured_output: object = None
    """A record of the response schema, or None when the model gave none."""
    token_usage: TokenUsage | None = None
    """The tokens the call used, when the model told."""
    finish_details: Any = None
    """Why and how the model stopped, as it told."""

__all__ = [
    "LMOutput",
    "TokenUsage",
]
