# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Chat messages."""

from enum import StrEnum
from typing import Any

from pydantic import BaseModel

class MessageRole(StrEnum):
    """The role of a chat message."""

    SYSTEM = 'system'
    USER = 'user'
    ASSISTANT = 'assistant'

class Message(BaseModel):
    """One chat message: its role and its text."""

    role: str
    """"system", "user" or "assistant"."""
    content: str
    """The text of the message."""
    contents: list[Any] = ...
    """The content items (a plain text is one item); the text is their text items joined."""

    @classmethod
    def _text_from_contents(cls, data: Any) -> Any:
        """Fill ``content`` from ``contents``, or ``contents`` from ``content``, when one is given alone."""
    @classmethod
    def system(cls, content: str) -> Message:
        """A system message."""
    @classmethod
    def user(cls, content: str) -> Message:
        """A user message."""
    @classmethod
    def assistant(cls, content: str) -> Message:
        """An assistant message."""

__all__ = [
    "Message",
    "MessageRole",
]
