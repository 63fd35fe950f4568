"""The NebulaGraph graph capability against raw client calls, both over the
recording stand-in of the client's pool (no server can be had here; see
tests/python/nebula_fake.py), so the figure is the capability's own cost.

- A 10,000-vertex listing: the public `get_nodes` and each row's values
  converted with `_unwrap_value`, against the same statement through the
  pool's session by hand ("USE", a zero wait, `execute`, `keys()`, each
  record's `values()`, `release()`) and every value converted with the
  client's `cast()`. Both build the same plain rows; the result set is built
  afresh for each call from one prepared response, in both variants.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_nebula.py [--quick]
"""

from __future__ import annotations

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from nebula3.data.ResultSet import ResultSet  # noqa: E402
from nebula_fake import FakePool, result, vertex  # noqa: E402

from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability  # noqa: E402

ROWS = 10_000
STATEMENT = "MATCH (v:Person) RETURN v"


def main():
    bench = Bench("NebulaGraph graph capability against raw client calls (stand-in pool)", libraries=["nebula3-python"])
    prepared = result(["v"], [[vertex(f"p{i}", Person={"name": f"n{i}", "age": i})] for i in range(ROWS)])
    response = prepared._resp
    pool = FakePool({STATEMENT: lambda: ResultSet(response, all_latency=1)})
    graph = NebulaGraphCapability(connection_pool=pool, space="kg", user="u", password="p", operation_wait_time=0)
    loop = asyncio.new_event_loop()

    async def store():
        pool.calls.clear()
        rows = await graph.get_nodes("Person")
        unwrap = graph._unwrap_value
        return [{k: unwrap(v) for k, v in row.items()} for row in rows]

    async def raw():
        pool.calls.clear()
        session = pool.get_session("u", "p")
        try:
            session.execute("USE kg")
            await asyncio.sleep(0)
            got = session.execute(STATEMENT)
            if not got.is_succeeded():
                raise RuntimeError(got.error_msg())
            keys = got.keys()
            rows = [dict(zip(keys, record.values())) for record in got]
        finally:
            session.release()
        return [{k: v.cast() for k, v in row.items()} for row in rows]

    def run(make):
        return lambda: loop.run_until_complete(make())

    try:
        ours, theirs = run(store)(), run(raw)()
        assert len(ours) == ROWS and [r["v"].get_id() for r in ours] == [r["v"].get_id() for r in theirs]
        case = bench.compare(f"{ROWS:,}-vertex listing, converted", {"store": run(store), "raw client": run(raw)})
        bench.table([case], baseline="store")
        bench.target(f"{case.name}: raw / store", case.ratio("raw client", "store"), at_least=1 / 1.2)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
