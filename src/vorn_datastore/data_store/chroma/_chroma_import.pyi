# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Loading of the Chroma client library."""

from typing import Any

def safe_import_chromadb() -> Any:
    """The Chroma client library (``chromadb``), after the optional-package check. When
    loading it raises RuntimeError, ``pysqlite3`` replaces ``sqlite3`` in ``sys.modules``
    and the library is loaded again (extra "chroma-pysqlite3")."""

__all__ = [
    "safe_import_chromadb",
]
