# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Key and id helpers of the caches."""

from typing import Any

def generate_key_from_func(func_name: str, *args: Any, **kwargs: Any) -> str:
    """The default cache key of a call: the function name, then each positional argument
    and each named argument (in call order) as type, length and text (and, for values
    whose text may be shortened such as arrays and frames, a digest of their full
    content), so that calls with different arguments never share a key."""

def generate_cache_id(key: str) -> str:
    """The entry id of a key: "cache_" + key."""

def serialize_pydantic(obj: Any) -> dict[str, Any]:
    """JSON encoder fallback: the record's ``model_dump()``; TypeError for other objects."""
