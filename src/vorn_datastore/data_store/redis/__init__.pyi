# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Redis back end: chunks as hashes behind a search index."""

__all__ = [
]
