# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Versioned key-value secret stores."""

from vorn_datastore.key_value_store.key_value_store import BaseKeyValueStore as BaseKeyValueStore
from vorn_datastore.key_value_store.openbao_key_value_store import OpenBaoKeyValueStore as OpenBaoKeyValueStore

__all__ = [
    "BaseKeyValueStore",
    "OpenBaoKeyValueStore",
]
