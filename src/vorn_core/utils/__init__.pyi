# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Helpers: logging, retry, sync/async adapters, optional packages, similarity."""

from vorn_core.logging import LoggerManager as LoggerManager
from vorn_core.utils.concurrency import asyncify as asyncify, syncify as syncify
from vorn_core.utils.deprecation import deprecated as deprecated
from vorn_core.utils.imports import check_optional_packages as check_optional_packages
from vorn_core.utils.retry import RetryConfig as RetryConfig, retry as retry
from vorn_core.utils.similarity import cosine as cosine

__all__ = [
    "LoggerManager",
    "RetryConfig",
    "asyncify",
    "check_optional_packages",
    "cosine",
    "deprecated",
    "retry",
    "syncify",
]
