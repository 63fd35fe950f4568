# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Modules containing adapters to be used in SQL data store implementations."""
