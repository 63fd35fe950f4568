"""Shared test configuration: engine fixtures are plugins under tests/python/engines."""

import pathlib

import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
_engines = pathlib.Path(__file__).parent / "engines"
pytest_plugins = sorted(
    f"engines.{p.stem}" for p in _engines.glob("fixtures_*.py")
)
