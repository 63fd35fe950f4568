"""Pytest plugin: which test files call into the extension's native code.

    PYTHONPATH=src:build/dev python3 -m pytest -p native_reach ... (with
    scripts/ on PYTHONPATH) writes NATIVE_REACH_OUT (default
    build/native-reach.json): for each test file, its tests run and the calls
    of native functions and methods of the extension made while they ran
    (setup, call and teardown; every thread).

A native call is a profiler "c_call" event whose function belongs to the
extension's modules (pybind11 functions and methods name them in
`__module__`). Object construction, attribute access and operators of the
extension's classes are not seen, so a file with no calls counted is read
before it is taken as one that stays out of native code. scripts/sanitize
says which files it leaves out on this ground.
"""

import collections
import json
import os
import sys
import threading

import pytest

NATIVE_MODULES = ("_vorn_native", "vorn_datastore", "vorn_core", "vorn_inference")

_calls = collections.Counter()
_tests = collections.Counter()
_current = [None]


def _profile(frame, event, arg):
    if event == "c_call" and _current[0] is not None:
        module = getattr(arg, "__module__", None) or ""
        if module.startswith(NATIVE_MODULES):
            _calls[_current[0]] += 1


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    path = os.path.relpath(str(item.path))
    _current[0] = path
    _tests[path] += 1
    sys.setprofile(_profile)
    threading.setprofile(_profile)
    try:
        yield
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
        _current[0] = None
        if _tests.total() % 100 == 0:
            _write()


def pytest_sessionfinish(session):
    _write()


def _write():
    out = os.environ.get("NATIVE_REACH_OUT", "build/native-reach.json")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker:
        out = f"{out}.{worker}"
    with open(out, "w") as f:
        json.dump({path: {"tests": n, "native_calls": _calls[path]} for path, n in _tests.items()}, f, indent=1)
