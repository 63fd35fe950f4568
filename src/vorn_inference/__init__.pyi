# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Stand-in for the sibling inference library: invokers and their types."""
