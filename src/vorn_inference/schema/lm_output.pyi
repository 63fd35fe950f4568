# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Language-model answers."""

from pydantic import BaseModel

class LMOutput(BaseModel):
    """A language model's answer: its text and, when a response schema was set, the structured record."""

    text: str = ''
    """The answer text."""
    structured_output: object = None
    """A record of the response schema, or None when the model gave none."""
    token_usage: object = None
    """The tokens the answer used (a record with ``model_dump()``), or None when unknown."""
    finish_details: object = None
    """Why and how the model stopped, as it reported it."""

__all__ = [
    "LMOutput",
]
