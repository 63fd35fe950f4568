"""Logger factory."""

import logging

__all__ = ["LoggerManager"]

class LoggerManager:
    """Hands out standard-library loggers by name.

    It adds no handler and changes no level: where records go is the host
    application's logging configuration.
    """

    def __init__(self) -> None: ...
    def get_logger(self, name: str) -> logging.Logger:
        """Return the ``logging.Logger`` named ``name`` (the same object on every call)."""
