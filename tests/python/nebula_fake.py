"""A recording stand-in for the NebulaGraph client's connection pool and
session: every call is recorded, and each statement is answered from a script
with a result set built from the client's own types (so `is_succeeded()`,
`error_msg()`, `keys()`, the records and `cast()` are the client's code).
A statement the script does not hold is recorded as unscripted and fails."""

from nebula3.common.ttypes import ErrorCode, NList, NMap, NullType, Row, Tag, DataSet, Value, Vertex
from nebula3.data.ResultSet import ResultSet
from nebula3.graph.ttypes import ExecutionResponse


def value(v):
    """A plain Python value as the client's wire value."""
    if v is None:
        return Value(nVal=NullType.__NULL__)
    if isinstance(v, bool):
        return Value(bVal=v)
    if isinstance(v, int):
        return Value(iVal=v)
    if isinstance(v, float):
        return Value(fVal=v)
    if isinstance(v, str):
        return Value(sVal=v.encode())
    if isinstance(v, list):
        return Value(lVal=NList(values=[value(x) for x in v]))
    if isinstance(v, dict):
        return Value(mVal=NMap(kvs={k.encode(): value(x) for k, x in v.items()}))
    if isinstance(v, Value):
        return v
    raise TypeError(f"no wire form for {v!r}")


def vertex(vid, **tags):
    """A vertex value: vertex("1", Person={"name": "Ann"})."""
    return Value(
        vVal=Vertex(
            vid=value(vid),
            tags=[Tag(name=t.encode(), props={k.encode(): value(v) for k, v in p.items()}) for t, p in tags.items()],
        )
    )


def result(columns=(), rows=(), error=None):
    """An accepted result set (columns and rows of plain or wire values), or a
    rejected one carrying `error` as the engine's message."""
    data = None
    if columns:
        data = DataSet(
            column_names=[c.encode() for c in columns],
            rows=[Row(values=[value(v) for v in row]) for row in rows],
        )
    response = ExecutionResponse(
        error_code=ErrorCode.SUCCEEDED if error is None else ErrorCode.E_EXECUTION_ERROR,
        latency_in_us=1,
        data=data,
        error_msg=None if error is None else error.encode(),
    )
    return ResultSet(response, all_latency=1)


OK = result()


def rejected(message="SemanticError: refused"):
    return result(error=message)


class FakeSession:
    def __init__(self, pool):
        self._pool = pool

    def execute(self, stmt):
        self._pool.calls.append(("execute", stmt))
        return self._pool.answer(stmt)

    def release(self):
        self._pool.calls.append(("release",))


class FakePool:
    """The pool's `get_session` and its sessions. `script` maps a statement to
    a result set, a list of result sets (one per execution, in turn) or an
    exception to raise, or a callable making a fresh result set; "USE <space>" is accepted unless scripted."""

    def __init__(self, script=None, *, fail_session=None):
        self.script = dict(script or {})
        self.calls = []
        self.unscripted = []
        self.fail_session = fail_session

    def get_session(self, user, password):
        self.calls.append(("get_session", user, password))
        if self.fail_session is not None:
            raise self.fail_session
        return FakeSession(self)

    def answer(self, stmt):
        if stmt not in self.script:
            if stmt.startswith("USE "):
                return OK
            self.unscripted.append(stmt)
            raise AssertionError(f"unscripted statement: {stmt!r}")
        got = self.script[stmt]
        if isinstance(got, list):
            got = got.pop(0)
        if isinstance(got, BaseException):
            raise got
        if callable(got):
            return got()
        return got

    def statements(self):
        """The executed statements, "USE ..." left out."""
        return [c[1] for c in self.calls if c[0] == "execute" and not c[1].startswith("USE ")]

    def releases(self):
        return sum(1 for c in self.calls if c[0] == "release")


def recording(cls, script=None, **pool_options):
    """An instance of a NebulaGraph class (the capability or a store) over a
    FakePool, built without its constructor, whose waits are recorded in the
    pool's call log as ("wait", seconds): (instance, pool)."""

    class Recording(cls):
        async def _wait_process(self):
            self.connection_pool.calls.append(("wait", self.operation_wait_time))
            await super()._wait_process()

    Recording.__name__ = Recording.__qualname__ = "Recording" + cls.__name__
    pool = FakePool(script, **pool_options)
    made = Recording.__new__(Recording)
    for name, value in (("connection_pool", pool), ("space", "kg"), ("user", "reader"), ("password", "secret"),
                        ("operation_wait_time", 0)):
        setattr(made, name, value)
    return made, pool
