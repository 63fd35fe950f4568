# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Chat messages."""

from pydantic import BaseModel

class Message(BaseModel):
    """One chat message: its role and its text."""

    role: str
    """"system", "user" or "assistant"."""
    content: str
    """The text of the message."""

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
]
