"""The one execution path of the FalkorDB capability and of the FalkorDB graph
store: row shapes of every result form (a graph handle returning canned
results stands in for the client where the engine cannot produce the form),
the wrapped failures, cancellation, and the same on the engine."""

import asyncio
import types

import pytest

from vorn_datastore.data_store.falkordb import FalkorDBGraphCapability
from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore

MISSING = object()


def over_capability(handle):
    return FalkorDBGraphCapability(handle, "g")


def over_store(handle):
    store = FalkorDBGraphDataStore("127.0.0.1", 1, "g")
    store._graph = handle
    return store


@pytest.fixture(params=[over_capability, over_store], ids=["capability", "store"])
def over(request):
    """Either family's object over a given graph handle."""
    return request.param


class Canned:
    """A graph handle whose commands record their calls and return `result`."""

    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    async def _run(self, command, query, params):
        self.calls.append((command, query, params))
        if self.error is not None:
            raise self.error
        return self.result

    async def query(self, q, params=None):
        return await self._run("query", q, params)

    async def ro_query(self, q, params=None):
        return await self._run("ro_query", q, params)


def result(result_set=MISSING, header=MISSING, columns=MISSING):
    made = types.SimpleNamespace()
    for name, value in (("result_set", result_set), ("header", header), ("columns", columns)):
        if value is not MISSING:
            setattr(made, name, value)
    return made


SHAPES = [
    ("no_result_set", result(header=[[1, "a"]]), []),
    ("none_rows", result(result_set=None, header=[[1, "a"]]), []),
    ("empty_rows_with_header", result(result_set=[], header=[[1, "a"]]), []),
    ("header_pairs", result(result_set=[[1, "x"], [2, "y"]], header=[[1, "a"], (2, "b")]),
     [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}]),
    ("header_texts", result(result_set=[[1]], header=["a"]), [{"a": 1}]),
    ("one_element_entry_whole", result(result_set=[[1]], header=[["a"]]), [{"['a']": 1}]),
    ("columns_when_header_empty", result(result_set=[[1, 2]], header=[], columns=["c", "d"]), [{"c": 1, "d": 2}]),
    ("columns_when_header_missing", result(result_set=[[1]], columns=[[0, "c"]]), [{"c": 1}]),
    ("positions_without_header", result(result_set=[[1, 2, 3], [4]]), [{"0": 1, "1": 2, "2": 3}, {"0": 4}]),
    ("repeated_name_later_wins", result(result_set=[[1, 2]], header=["a", "a"]), [{"a": 2}]),
    ("dict_rows", result(result_set=[{"a": 1}, {"b": 2}], header=["ignored"]), [{"a": 1}, {"b": 2}]),
]


@pytest.mark.parametrize(("name", "canned", "rows"), SHAPES, ids=[s[0] for s in SHAPES])
async def test_row_shapes(over, name, canned, rows):
    handle = Canned(canned)
    target = over(handle)
    assert await target.query("Q") == rows
    assert await target._execute_query("Q", {}) == rows
    assert handle.calls == [("query", "Q", {}), ("query", "Q", {})]
    if over is over_capability:
        assert await target.retrieve("Q") == rows and handle.calls[-1] == ("ro_query", "Q", {})


async def test_dict_rows_are_copies(over):
    rows = [{"a": 1}]
    got = await over(Canned(result(result_set=rows))).query("Q")
    got[0]["a"] = 2
    assert rows == [{"a": 1}]


async def test_width_mismatch_is_wrapped(over):
    canned = result(result_set=[[1, 2, 3], [1, 2]], header=["a", "b", "c"])
    with pytest.raises(RuntimeError) as info:
        await over(Canned(canned)).query("Q")
    inner = "FalkorDB query returned row 1 with 2 columns, but header has 3 columns"
    assert str(info.value) == f"FalkorDB query failed: {inner}"
    assert isinstance(info.value.__cause__, RuntimeError) and str(info.value.__cause__) == inner


@pytest.mark.parametrize(
    "handle",
    [Canned(error=OSError("boom")), Canned(error=ValueError("boom")), object()],
    ids=["client_error", "value_error", "no_query_on_handle"],
)
async def test_ordinary_errors_are_wrapped_and_chained(over, handle):
    with pytest.raises(RuntimeError, match="^FalkorDB query failed: ") as info:
        await over(handle).query("Q")
    assert info.value.__cause__ is not None
    if isinstance(handle, Canned):
        assert info.value.__cause__ is handle.error and str(info.value) == "FalkorDB query failed: boom"


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt()], ids=["cancelled", "interrupt"])
async def test_cancellation_and_interrupts_pass_unwrapped(over, error):
    with pytest.raises(type(error)):
        await over(Canned(error=error)).query("Q")


async def test_cancelling_a_running_statement():
    class Slow(Canned):
        async def query(self, q, params=None):
            await asyncio.sleep(3600)

    task = asyncio.ensure_future(FalkorDBGraphCapability(Slow(), "g").query("Q"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_parameters_are_handed_over_under_params(over):
    handle = Canned(result(result_set=[]))
    target = over(handle)
    await target.query("Q", None)
    await target._execute_query("Q", {"a": [1, "x"], "b": {"k": None}})
    assert handle.calls == [("query", "Q", {}), ("query", "Q", {"a": [1, "x"], "b": {"k": None}})]


# --- on the engine ----------------------------------------------------------------


@pytest.mark.engine("falkordb")
async def test_engine_rows_and_read_only_refusal(cap):
    with pytest.raises(RuntimeError, match="^FalkorDB query failed: ") as info:
        await cap.retrieve("CREATE (:Written {v: 1})")
    assert type(info.value.__cause__).__module__.startswith("redis")
    assert await cap.query("MATCH (n:Written) RETURN count(n) AS c") == [{"c": 0}]
    assert await cap.query("CREATE (:Written {v: $v}) RETURN 1 AS one", {"v": 1}) == [{"one": 1}]
    assert await cap.retrieve("MATCH (n:Written) RETURN n.v AS v, n.v + 1") == [{"v": 1, "n.v + 1": 2}]
    assert await cap.retrieve("MATCH (n:Nothing) RETURN n") == []


@pytest.mark.parametrize("family", [FalkorDBGraphCapability, FalkorDBGraphDataStore], ids=["capability", "store"])
async def test_an_overridden_execute_query_carries_every_write(family):
    class Recording(family):
        async def _execute_query(self, query, parameters=None, **kwargs):
            sent.append((query, parameters))
            return [{"deleted": 1}]

    sent = []
    target = Recording(Canned(), "g") if family is FalkorDBGraphCapability else Recording("127.0.0.1", 1, "g")
    assert await target.delete_node("L", "k", "v") is True
    assert sent == [("MATCH (n:L {k: $id}) DETACH DELETE n RETURN count("
                     + ("*" if family is FalkorDBGraphCapability else "n") + ") AS deleted", {"id": "v"})]
