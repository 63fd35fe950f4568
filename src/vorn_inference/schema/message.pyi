# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Chat messages."""

from enum import Enum
from typing import Any

from pydantic import BaseModel

class MessageRole(str, Enum):
    """The role of a chat message."""

    SYSTEM = 'system'
    USER = 'user'
    ASSISTANT = 'assistant'

class Message(BaseModel):
    """One chat message: its role, its content items and their text.

    Built with ``content`` (one text) or ``contents`` (a list of items, texts
    among them); either fills the other.
    """

    role: str
    """"system", "user" or "assistant"."""
    content: str = ''
    """The text of the message: its text items, one per line."""
    contents: list[object] = ...
    """The content items of the message; a text is one item."""

    def __init__(
        self, *, role: MessageRole | str, content: str = '', contents: list[object] = ..., **extra: Any
    ) -> None: ...
    @classmethod
    def _role_text(cls, value: Any) -> Any:
        """A role member becomes its text."""
    @classmethod
    def _fill_text_and_items(cls, data: Any) -> Any:
        """Fill the text from the items, or the items from the text."""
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
