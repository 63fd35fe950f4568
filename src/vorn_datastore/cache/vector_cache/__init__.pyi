# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Vector cache module for VORN Datastore."""
