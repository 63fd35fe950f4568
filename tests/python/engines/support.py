"""Finding a started engine: its connection facts, or a skip (a failure in CI)."""

import importlib
import json
import os
import pathlib

import pytest

ENGINE_DIR = pathlib.Path(os.environ.get("VORN_ENGINE_DIR", "/tmp/vorn-engines"))
IN_CI = os.environ.get("CI", "").lower() == "true"


def unavailable(engine: str, reason: str):
    """Skip on a developer's machine; fail in CI, where every engine must run."""
    message = f"engine {engine!r} unavailable: {reason}"
    if IN_CI:
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


# The test being set up or run (tests/python/conftest.py sets it): engine facts
# are read only by tests marked `engine`, which `-m "not engine"` leaves out.
running_test = None


def engine_info(engine: str) -> dict:
    """Connection facts written by `scripts/engines/<engine> start`."""
    if running_test is not None and running_test.get_closest_marker("engine") is None:
        pytest.fail(f"{running_test.nodeid} reads the facts of engine {engine!r} but is not marked `engine`: "
                    f"define the fixture that reads them in tests/python/engines/fixtures_*.py, "
                    f"or mark the test with pytest.mark.engine({engine!r})", pytrace=False)
    path = ENGINE_DIR / f"{engine}.json"
    if not path.exists():
        unavailable(engine, f"not started (no {path}); run scripts/engines/{engine} start")
    return json.loads(path.read_text())


def client_library(engine: str, module: str, install: str):
    """Imports an engine's client library, or reports the engine unavailable
    with the pip requirement that brings the library."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        unavailable(engine, f"client library {module} missing ({exc}): pip install {install}")
