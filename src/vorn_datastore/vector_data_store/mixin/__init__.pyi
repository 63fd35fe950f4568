# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Mixins of the stand-alone vector stores."""
