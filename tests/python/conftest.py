"""Shared test configuration: engine fixtures are plugins under tests/python/engines."""

import pathlib

import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
_engines = pathlib.Path(__file__).parent / "engines"
pytest_plugins = sorted(
    f"engines.{p.stem}" for p in _engines.glob("fixtures_*.py")
)


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Marks every test that reaches an engine fixture (one defined in
    engines/fixtures_<engine>.py, directly or through other fixtures) with
    `engine(<engine>)`, so that `-m "not engine"` leaves out exactly the tests
    that need a running engine."""
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        marked = {m.args[0] for m in item.iter_markers("engine") if m.args}
        for name in item.fixturenames:
            for fixturedef in info.name2fixturedefs.get(name, ()):
                module = getattr(fixturedef.func, "__module__", "")
                if module.startswith("engines.fixtures_"):
                    engine = module.removeprefix("engines.fixtures_")
                    if engine not in marked:
                        item.add_marker(pytest.mark.engine(engine))
                        marked.add(engine)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    """After each test (its fixtures closed): forget pymilvus's per-loop
    connection managers. It keys them by `id(loop)`, and a later test's new
    loop can get the id of a closed one, inheriting a channel bound to that
    closed loop ("Fail connecting to server")."""
    yield
    manager = sys.modules.get("pymilvus.client.connection_manager")
    if manager is not None and hasattr(manager, "AsyncConnectionManager"):
        manager.AsyncConnectionManager._reset_instance()
