# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Types of the inference library: vectors, model identifiers, messages and answers."""

from typing import TypeAlias

from vorn_inference.schema.lm_output import LMOutput as LMOutput
from vorn_inference.schema.message import Message as Message, MessageRole as MessageRole
from vorn_inference.schema.model_id import ModelId as ModelId

Vector: TypeAlias = list[float]
"""An embedding; calling ``Vector(seq)`` makes a list of the sequence's numbers."""

__all__ = [
    "ModelId",
    "Vector",
    "Message",
    "LMOutput",
    "MessageRole",
]
