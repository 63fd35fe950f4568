# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Index creation and deletion helpers for the Elasticsearch-like engines."""

from typing import Any

async def create_index_if_not_exists(
    client: Any, index_name: str, mapping: dict[str, Any] | None = None, settings: dict[str, Any] | None = None
) -> None:
    """Create ``index_name`` with the given mapping and settings unless it exists.

    Raises:
        RuntimeError: "Failed to create index '<name>': ..." when the engine refuses it.
    """

async def delete_index_if_exists(client: Any, index_name: str) -> None:
    """Delete ``index_name`` if it exists."""

__all__ = [
    "create_index_if_not_exists",
    "delete_index_if_exists",
]
