# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Embedding invokers built from plain data."""

from typing import Any

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId

def build_em_invoker(
    model_id: str | ModelId, credentials: str | dict[str, Any] | None = None, config: dict[str, Any] | None = None
) -> BaseEMInvoker:
    """The embedding invoker that ``model_id`` names. This inference layer has one local
    model: "local/hashing-<dimension>" (or ``ModelId(provider="local",
    name="hashing-<dimension>")``, dimension 1 to 65536) gives a ``HashingEMInvoker``
    of that dimension, and takes no credentials and no settings. Any other model id
    raises ValueError."""

__all__ = [
    "build_em_invoker",
]
