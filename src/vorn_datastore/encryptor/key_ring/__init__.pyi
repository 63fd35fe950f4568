# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Key rings: encryptors under key identifiers."""

from vorn_datastore.encryptor.key_ring.in_memory_key_ring import InMemoryKeyRing as InMemoryKeyRing

__all__ = [
    "InMemoryKeyRing",
]
