# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Checks for optional packages."""

from collections.abc import Iterable

def check_optional_packages(packages: str | Iterable[str], extras: str) -> None:
    """Make sure optional packages are installed.

    ``packages`` is one name or a list of names: an import name ("redis", "llama_index") is
    imported; a distribution name that is no import name ("pysqlite3-binary") is looked up
    among the installed distributions. The first missing one raises ImportError naming the
    package and the installation extra ``extras`` to add. Errors raised while importing an
    installed package (other than ImportError) propagate unchanged.
    """

__all__ = [
    "check_optional_packages",
]
