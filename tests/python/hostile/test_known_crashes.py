"""Inputs that once took the interpreter down (a segfault, status 139) or came
out as an unrelated RuntimeError. Each runs in a child process and must end
in the documented exception, or a result, instead."""

import sys
import textwrap

import pytest

from harness import run_script

FILTER = """
from vorn_datastore.core.filters.schema import FilterClause
from vorn_datastore.core.filters._native import to_native_dict
clause = FilterClause(key="a", operator="in", value=[1, 2])
"""

CASES = {
    # the filter conversion to the native tree
    "list value made to contain itself after validation": (
        FILTER + "clause.value.append(clause.value)\nto_native_dict(clause)",
        "ValueError: Circular reference detected",
    ),
    "list value nested 100,000 deep": (
        FILTER + "v = []\nfor _ in range(100_000): v = [v]\nclause.value = v\nto_native_dict(clause)",
        "RecursionError",
    ),
    "list value nested 100,000 deep, recursion limit 1,000,000": (
        FILTER
        + "import sys\nsys.setrecursionlimit(1_000_000)\n"
        + "v = []\nfor _ in range(100_000): v = [v]\nclause.value = v\nto_native_dict(clause)",
        "RecursionError",
    ),
    "self-containing dict value": (
        FILTER + "d = {}\nd['self'] = d\nclause.value = d\nto_native_dict(clause)",
        "ValueError: Circular reference detected",
    ),
    "list item whose items() reallocates the outer list": (
        FILTER
        + textwrap.dedent(
            """
            outer = []
            class Item:
                def items(self):
                    outer.clear()
                    outer.extend(str(i) * 50 for i in range(1000))
                    return [("k", "v")]
            outer.extend([Item(), "a", "b", "c"])
            clause.value = outer
            result = to_native_dict(clause)
            assert result["filters"][0]["value"][0] == {"k": "v"}, result
            assert all(v == str(i) * 50 for i, v in enumerate(result["filters"][0]["value"][1:], 1)), result
            print("ok")
            """
        ),
        None,
    ),
    "list item whose items() clears the outer list": (
        FILTER
        + textwrap.dedent(
            """
            outer = []
            class Item:
                def items(self):
                    outer.clear()
                    return [("k", "v")]
            outer.extend([Item(), "a", "b"])
            clause.value = outer
            assert to_native_dict(clause)["filters"][0]["value"] == [{"k": "v"}]
            print("ok")
            """
        ),
        None,
    ),
    # QueryFeatureSupport.validate_options
    "order entry whose field property clears the order list": (
        textwrap.dedent(
            """
            from vorn_datastore.core.filters.schema import QueryFeatureSupport, QueryOptions
            support = QueryFeatureSupport(query_options=["order", "order_by"])
            opts = QueryOptions(order_by="x")
            class Entry:
                @property
                def field(self):
                    opts.order.clear()
                    return "x"
                direction = "asc"
                nulls = None
            opts.order = [Entry()]
            support.validate_options(opts, "retrieve")
            print("ok")
            """
        ),
        None,
    ),
    # flatten_dict
    "flatten_dict 50,000 deep with the recursion limit at 60,000": (
        textwrap.dedent(
            """
            import sys
            sys.setrecursionlimit(60_000)
            from vorn_datastore.utils.dict import flatten_dict
            d = cur = {}
            for _ in range(50_000):
                cur["k"] = cur = {}
            flatten_dict(d)
            """
        ),
        "RecursionError",
    ),
    "flatten_dict over a dict that grows during the walk": (
        textwrap.dedent(
            """
            from vorn_datastore.utils.dict import flatten_dict
            inner = {}
            d = {"a": inner, "b": 1}
            class Key:
                def __str__(self):
                    d.update({f"n{i}": i for i in range(100)})
                    return "key"
            inner[Key()] = 1
            flatten_dict(d)
            """
        ),
        "RuntimeError: dictionary changed size during iteration",
    ),
    # lone surrogates in identifiers: the documented errors, not "Unable to cast"
    "key ring lookup of a surrogate key id": (
        textwrap.dedent(
            """
            from vorn_datastore.encryptor.key_ring import InMemoryKeyRing
            InMemoryKeyRing().get("\\ud800")
            """
        ),
        "KeyError: \"Key with ID '\\\\ud800' does not exist\"",
    ),
    "active key id set to a surrogate": (
        textwrap.dedent(
            """
            from vorn_datastore.encryptor import AESGCMEncryptor, KeyRotatingEncryptor
            from vorn_datastore.encryptor.key_ring import InMemoryKeyRing
            ring = InMemoryKeyRing({"k1": AESGCMEncryptor(b"k" * 32)})
            KeyRotatingEncryptor(ring, "k1").active_key_id = "x\\udc80"
            """
        ),
        "KeyError",
    ),
    "decrypt of a stored value naming a surrogate key id": (
        textwrap.dedent(
            """
            import base64, json
            from vorn_datastore.encryptor import AESGCMEncryptor, KeyRotatingEncryptor
            from vorn_datastore.encryptor.key_ring import InMemoryKeyRing
            ring = InMemoryKeyRing({"k1": AESGCMEncryptor(b"k" * 32)})
            stored = base64.b64encode(b'{"key_id": "\\\\ud800", "data": "eA=="}').decode()
            KeyRotatingEncryptor(ring, "k1").decrypt(stored)
            """
        ),
        "KeyError",
    ),
    "OpenBao mount point with a surrogate": (
        textwrap.dedent(
            """
            from vorn_datastore.key_value_store import OpenBaoKeyValueStore
            OpenBaoKeyValueStore("http://127.0.0.1:9", "token", "a\\ud800")
            """
        ),
        "ValueError: mount_point 'a\\ud800' cannot be encoded as UTF-8.",
    ),
    "OpenBao key name with a surrogate": (
        textwrap.dedent(
            """
            from vorn_datastore.kms import OpenBaoKeyManagementService
            OpenBaoKeyManagementService("http://127.0.0.1:9", "token", "k\\udc80", "transit")
            """
        ),
        "ValueError: kek_name",
    ),
    "optional-package check with a surrogate extras name": (
        textwrap.dedent(
            """
            from vorn_core.utils.imports import check_optional_packages
            check_optional_packages("json", "x\\udc80")
            """
        ),
        "ValueError: The extras name 'x\\udc80' cannot be encoded as UTF-8.",
    ),
    "unsupported operator message for a surrogate operation": (
        textwrap.dedent(
            """
            from vorn_datastore.core.filters.schema import QueryFeatureSupport
            QueryFeatureSupport(filter_operators=[])._check_operator("==", "op\\ud800")
            """
        ),
        "ValueError: Unsupported filter operator",
    ),
    # syncify called on a running loop: its worker never holds the interpreter
    "syncify worker abandoned by an interrupted caller": (
        textwrap.dedent(
            """
            import asyncio, os, signal, threading
            # a test runner's worker may ignore SIGINT, and a child inherits that
            signal.signal(signal.SIGINT, signal.default_int_handler)
            from vorn_core.utils.concurrency import syncify
            started = threading.Event()
            async def forever():
                started.set()
                await asyncio.sleep(3600)
            blocking = syncify(forever)
            async def main():
                threading.Thread(target=lambda: started.wait() and os.kill(os.getpid(), signal.SIGINT)).start()
                blocking()
            try:
                asyncio.new_event_loop().run_until_complete(main())
            except KeyboardInterrupt:
                print("interrupted")
            # leaving now must not wait for the abandoned coroutine's thread
            """
        ),
        None,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_known_crash_inputs_raise_documented_errors(name):
    code, expected = CASES[name]
    result = run_script(code, timeout=30)
    assert result.signal is None, f"{name}: the interpreter died by signal {result.signal}\n{result.output[-2000:]}"
    if expected is None:
        assert result.returncode == 0, result.output[-2000:]
    else:
        assert result.returncode == 1, result.output[-2000:]
        last = result.output.strip().splitlines()[-1]
        assert last.startswith(expected), f"{name}: expected {expected!r}, got {last!r}"
        assert "Unable to cast" not in result.output
