# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Adapters between blocking and asynchronous code."""

from vorn_core.utils.concurrency import asyncify as asyncify, syncify as syncify

__all__ = [
    "asyncify",
    "syncify",
]
