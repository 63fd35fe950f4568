# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Utility functions for the hybrid cache."""

from logging import Logger
from typing import Any

logger: Logger
"""The module's logger (file-read errors of ``generate_cache_key``)."""

def generate_cache_key(input_: str, key_prefix: str = '') -> str:
    """The SHA-256 (64 lower-case hexadecimal characters) of ``key_prefix`` followed by
    either the contents of the regular file ``input_`` names or, when it names no
    existing entry, the text itself (both as UTF-8, nothing between them). An
    existing entry that is not a readable regular file (a directory, a FIFO, a
    device) is logged and its OSError raised. A text with no UTF-8 form (a lone
    surrogate) raises UnicodeEncodeError, as ``str.encode`` does."""

def generate_key_from_func(func_name: str, *args: Any, **kwargs: Any) -> str:
    """The SHA-256 (64 lower-case hexadecimal characters) of the text
    ``<func_name>:<str of the list of str(arg)><str of the sorted (name, str(value)) pairs>``;
    for example ``get_user(42, 'a b', verbose=True, limit=None)`` hashes
    ``get_user:['42', 'a b'][('limit', 'None'), ('verbose', 'True')]``. A text with
    no UTF-8 form (a lone surrogate) raises UnicodeEncodeError, as ``str.encode`` does."""
