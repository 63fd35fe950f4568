"""Every import path the system uses of the stand-in libraries resolves, to one object per name."""

import importlib
import subprocess
import sys

import pytest

PATHS = [
    ("vorn_core.exceptions", ["BaseError", "DebugInfo"]),
    ("vorn_core.logging", ["LoggerManager"]),
    ("vorn_core.schema", ["Chunk", "Edge", "Node"]),
    ("vorn_core.schema.chunk", ["Chunk"]),
    ("vorn_core.schema.graph", ["Edge", "Node"]),
    (
        "vorn_core.utils",
        ["LoggerManager", "RetryConfig", "asyncify", "check_optional_packages", "cosine", "deprecated", "retry",
         "syncify"],
    ),
    ("vorn_core.utils.deprecation", ["deprecated"]),
    ("vorn_core.utils.logger_manager", ["LoggerManager"]),
    ("vorn_core.utils.retry", ["RetryConfig", "retry"]),
    ("vorn_core.utils.concurrency", ["asyncify", "syncify"]),
    ("vorn_core.concurrency", ["asyncify", "syncify"]),
    ("vorn_core.utils.imports", ["check_optional_packages"]),
    ("vorn_core.utils.similarity", ["cosine"]),
    ("vorn_inference.em_invoker", ["BaseEMInvoker", "HashingEMInvoker"]),
    ("vorn_inference.em_invoker.hashing_em_invoker", ["HashingEMInvoker"]),
    ("vorn_inference.em_invoker.em_invoker", ["BaseEMInvoker"]),
    ("vorn_inference.schema", ["ModelId", "Vector", "Message", "MessageRole", "LMOutput"]),
    ("vorn_inference.schema.model_id", ["ModelId"]),
]


@pytest.mark.parametrize("module, names", PATHS, ids=[p[0] for p in PATHS])
def test_module_exports(module, names):
    mod = importlib.import_module(module)
    assert sorted(mod.__all__) == sorted(names)
    home = {"LoggerManager": "vorn_core.logging", "retry": "vorn_core.utils.retry"}
    for name in names:
        obj = getattr(mod, name)
        if name in home:
            assert obj is getattr(importlib.import_module(home[name]), name)


def test_importing_everything_starts_no_thread_and_adds_no_handler():
    code = (
        "import importlib, logging, threading\n"
        f"for m in {[p[0] for p in PATHS]!r}: importlib.import_module(m)\n"
        "assert threading.active_count() == 1, threading.enumerate()\n"
        "assert logging.getLogger().handlers == []\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
