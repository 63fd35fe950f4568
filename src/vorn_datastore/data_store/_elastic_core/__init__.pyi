# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Private shared core for Elasticsearch-like datastores."""
