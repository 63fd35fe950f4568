# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Eviction of cache entries: strategies and managers."""
