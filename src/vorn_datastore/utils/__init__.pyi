# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Utility modules for vorn-datastore."""

from vorn_datastore.utils.converter import from_langchain as from_langchain
from vorn_datastore.utils.dict import flatten_dict as flatten_dict
from vorn_datastore.utils.ttl import convert_ttl_to_seconds as convert_ttl_to_seconds
from vorn_datastore.utils.types import QueryFilter as QueryFilter, QueryOptions as QueryOptions

__all__ = [
    "from_langchain",
    "convert_ttl_to_seconds",
    "flatten_dict",
    "QueryFilter",
    "QueryOptions",
]
