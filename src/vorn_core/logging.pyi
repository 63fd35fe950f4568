# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Logger factory."""

import logging

class LoggerManager:
    """Hands out standard-library loggers by name.

    It adds no handler and changes no level: where records go is the host
    application's logging configuration.
    """
    def __init__(self) -> None:
        """Make a logger factory; it takes no arguments."""
    def get_logger(self, name: str) -> logging.Logger:
        """Return the ``logging.Logger`` named ``name`` (the same object on every call)."""

__all__ = [
    "LoggerManager",
]
