# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Publishing deprecated classes."""

from collections.abc import Callable

def deprecated(
    *, deprecated_in: str, removed_in: str, current_version: str | None = None, details: str = ''
) -> Callable[[type], type]:
    """A class decorator: each construction of the class warns (DeprecationWarning) that it
    is deprecated as of ``deprecated_in`` and goes in ``removed_in``, with ``details``."""

__all__ = [
    "deprecated",
]
