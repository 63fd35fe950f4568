# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Logger factory (the one of vorn_core.logging)."""

from vorn_core.logging import LoggerManager as LoggerManager

__all__ = [
    "LoggerManager",
]
