"""Dictionary utilities."""

from collections.abc import Mapping
from typing import Any

def flatten_dict(nested_dict: Mapping[Any, Any], parent_key: str = "", sep: str = ".") -> dict[Any, Any]:
    """Flatten a nested dictionary into one level whose keys are the joined key paths.

    ``{"a": {"b": 1}, "c": 2}`` becomes ``{"a.b": 1, "c": 2}``.

    Args:
        nested_dict: The mapping to flatten. Nested dictionaries (``dict`` and
            its subclasses) are descended into; every other value, lists that
            hold dictionaries included, is kept whole as the same object.
        parent_key: Prefix of every key. The empty text or None adds none.
        sep: Text placed between the parts of a key path.

    Returns:
        A new dictionary. Top-level keys are kept as they are; deeper keys are
        the text of their path. A key that occurs twice keeps its first
        position and takes its last value; an empty nested dictionary adds no
        key.

    Raises:
        RecursionError: A dictionary contains itself.
    """
