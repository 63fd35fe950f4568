"""Adapters between blocking and asynchronous code."""

from vorn_core.utils.concurrency import asyncify as asyncify
from vorn_core.utils.concurrency import syncify as syncify

__all__ = ["asyncify", "syncify"]
