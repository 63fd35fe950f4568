# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Module providing webhook signature utilities for HMAC SHA-256 verification."""
