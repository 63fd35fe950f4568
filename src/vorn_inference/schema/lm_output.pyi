# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Language-model answers."""

from pydantic import BaseModel

class LMOutput(BaseModel):
    """A language model's answer: its text and, when a response schema was set, the structured record."""

    text: str = ''
    """The answer text."""
    structured_output: object = None
    """A record of the response schema, or None when the model gave none."""

__all__ = [
    "LMOutput",
]
