# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Stand-in for the sibling core library: records, errors, logging and helpers."""
