# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Retrying an asynchronous operation with exponential backoff."""

from collections.abc import Awaitable, Callable
from typing import TypeVar

from pydantic import BaseModel

_T = TypeVar("_T")

class RetryConfig(BaseModel):
    """Retry policy: how often to try again, how long to wait, and after which errors."""

    max_retries: int = 3
    """Attempts after the first one; 0 tries once."""
    base_delay: float = 1.0
    """Seconds to wait before the first retry; each further wait doubles."""
    max_delay: float = 10.0
    """Upper bound of any wait, in seconds."""
    retry_on_exceptions: tuple[type[Exception], ...] = ...
    """Error types (subclasses included) after which another attempt is made."""

async def retry(func: Callable[[], Awaitable[_T]], retry_config: RetryConfig | None = None) -> _T:
    """Await ``func()``, calling it again after errors that the policy retries.

    Each attempt calls ``func`` anew and awaits what it returns. After an error whose type is
    among ``retry_on_exceptions`` (subclasses included) it waits ``base_delay`` seconds,
    doubled after each retry and capped at ``max_delay``, and tries again, at most
    ``max_retries`` times after the first attempt. Returns the first successful result
    unchanged. Any other error is raised at once; once the retries are used up the error of
    the last attempt is raised unchanged. Cancellation is never retried. ``retry_config``
    None means ``RetryConfig()``.
    """

__all__ = [
    "RetryConfig",
    "retry",
]
