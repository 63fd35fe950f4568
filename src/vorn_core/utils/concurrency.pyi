# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Adapters between blocking and asynchronous code."""

from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, ParamSpec, TypeVar

_P = ParamSpec("_P")
_T = TypeVar("_T")

def asyncify(func: Callable[_P, _T]) -> Callable[_P, Coroutine[Any, Any, _T]]:
    """Return an asynchronous version of the blocking callable ``func``.

    Calling the result with any arguments gives a coroutine; awaiting it runs ``func`` with
    exactly those arguments on the event loop's default executor (a worker thread, with a
    copy of the caller's context variables) and yields its result or raises its error.
    """

def syncify(async_func: Callable[_P, Awaitable[_T]]) -> Callable[_P, _T]:
    """Return a blocking version of the coroutine function ``async_func``.

    Calling the result runs the coroutine to completion and returns its result or raises its
    error. With no event loop running in the calling thread, the coroutine runs there on a new
    loop (``asyncio.run``); called from code that runs on a loop, it runs on a new loop in a
    worker thread while the caller waits (so that loop is blocked meanwhile).
    """

__all__ = [
    "asyncify",
    "syncify",
]
