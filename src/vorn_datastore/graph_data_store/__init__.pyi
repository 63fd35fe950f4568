# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Graph data stores, one object per connection to a graph engine."""

_LAZY_IMPORTS: dict[str, str]
"""The module of each store the package imports on request for its name."""
