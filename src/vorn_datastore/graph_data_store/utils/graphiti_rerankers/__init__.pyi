# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Rerankers for the Graphiti engine."""
