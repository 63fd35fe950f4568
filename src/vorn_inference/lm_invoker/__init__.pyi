# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Language-model invokers."""

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker as BaseLMInvoker

__all__ = [
    "BaseLMInvoker",
]
