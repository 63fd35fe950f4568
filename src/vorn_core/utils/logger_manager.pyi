"""Logger factory (the one of vorn_core.logging)."""

from vorn_core.logging import LoggerManager as LoggerManager

__all__ = ["LoggerManager"]
