# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""NebulaGraph graph back end."""

__all__ = [
]
