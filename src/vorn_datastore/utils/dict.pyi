# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Dictionary utilities."""

from collections.abc import Mapping
from typing import Any

def flatten_dict(nested_dict: Mapping[Any, Any], parent_key: str = '', sep: str = '.') -> dict[Any, Any]:
    """Flatten a nested dictionary into one level whose keys are the joined key paths.

    Args:
        nested_dict: The mapping to flatten. Nested dictionaries are descended into;
            every other value (lists holding dictionaries included) is kept whole.
        parent_key: Prefix of every key; an empty text or None adds none.
        sep: Text placed between the parts of a key path.

    Returns:
        A new dictionary. A key that occurs twice keeps its first position and its last value.
    """
