"""Embedding-model invokers."""

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker as BaseEMInvoker

__all__ = ["BaseEMInvoker"]
