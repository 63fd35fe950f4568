# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Embedding-model invokers."""

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker as BaseEMInvoker
from vorn_inference.em_invoker.hashing_em_invoker import HashingEMInvoker as HashingEMInvoker

__all__ = [
    "BaseEMInvoker",
    "HashingEMInvoker",
]
