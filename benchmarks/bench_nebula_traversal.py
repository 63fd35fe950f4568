"""The NebulaGraph walk out from matching vertices against raw client calls,
both over the recording stand-in of the client's pool (no server can be had
here; see tests/python/nebula_fake.py), so the figure is the store's own cost.

- 20 start vertices, each GO statement answering 1,000 rows (edges with their
  properties, reached vertices with theirs; neighbours and edges shared
  between start vertices, so the merge drops repeats): the public
  `traverse_graph` of the store-per-engine store, against the same statements
  sent through the pool's sessions by hand ("USE", a zero wait, `execute`,
  `keys()`, each record's `values()`, `release()`), each value converted with
  the client's `cast()`, and the records built and merged in plain Python.
  Both give the same nodes and relationships; each result set is built afresh
  for each call from one prepared response, in both variants.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_nebula_traversal.py [--quick]
"""

from __future__ import annotations

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from nebula3.data.DataObject import ValueWrapper  # noqa: E402
from nebula3.data.ResultSet import ResultSet  # noqa: E402
from nebula_fake import FakePool, result  # noqa: E402

from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore  # noqa: E402

STARTS = 20
ROWS = 1_000
DEPTH = 2
START_COLUMNS = ["node_id", "labels", "properties"]
GO_COLUMNS = ["src", "dst", "rel_type", "rel_rank", "rel_props", "node_id", "labels", "node_props"]


def start_statement():
    return (
        "\n            MATCH (v0)"
        '\n            WHERE properties(v0).team == "core"'
        "\n            RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties"
        "\n        "
    )


def go_statement(vid):
    return (
        f'\n        GO 1 TO {DEPTH} STEPS FROM "{vid}"'
        "\n        OVER * BIDIRECT"
        "\n        YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
        "\n              rank(edge) AS rel_rank, properties(edge) AS rel_props,"
        "\n              id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props"
        "\n        "
    )


def script():
    """Start rows and, per start vertex, 1,000 GO rows over a shared
    neighbourhood of 3,000 vertices (so repeats occur within and across
    start vertices)."""
    starts = [[f"s{i}", ["Person"], {"team": "core", "n": i}] for i in range(STARTS)]
    answers = {start_statement(): result(START_COLUMNS, starts)._resp}
    for i in range(STARTS):
        rows = []
        for j in range(ROWS):
            other = f"p{(i * 150 + j) % 3000}"
            rows.append([f"s{i}", other, "KNOWS" if j % 2 else "LIKES", j % 3, {"w": j, "since": 2000 + j % 20},
                         other, ["Person"], {"name": other, "age": j % 90, "city": "X"}])
        answers[go_statement(f"s{i}")] = result(GO_COLUMNS, rows)._resp
    return {stmt: (lambda r=r: ResultSet(r, all_latency=1)) for stmt, r in answers.items()}


def plain_merge(pool, node_names, relationship_names):
    """The walk by hand: raw sessions, cast() on each value, records in Python."""

    async def rows_of(statement):
        session = pool.get_session("u", "p")
        try:
            session.execute("USE kg")
            await asyncio.sleep(0)
            got = session.execute(statement)
            if not got.is_succeeded():
                raise RuntimeError(got.error_msg())
            keys = got.keys()
            return [dict(zip(keys, record.values())) for record in got]
        finally:
            session.release()

    def plain(v):
        return v.cast() if isinstance(v, ValueWrapper) else v

    def pick(props, names):
        return {n: plain(props[n]) for n in dict.fromkeys(names) if n in props} if names else props

    async def walk():
        pool.calls.clear()
        nodes, relationships, seen_nodes, seen_relationships = [], [], set(), set()
        for row in await rows_of(start_statement()):
            sid = plain(row["node_id"])
            start = {"id": sid, "labels": plain(row["labels"]), "properties": plain(row["properties"])}
            per_nodes, per_relationships = {sid: start}, {}
            for r in await rows_of(go_statement(sid)):
                nid = plain(r["node_id"])
                if nid and nid not in per_nodes:
                    per_nodes[nid] = {"id": nid, "labels": plain(r["labels"]), "properties": plain(r["node_props"])}
                src, dst, typ, rank = plain(r["src"]), plain(r["dst"]), plain(r["rel_type"]), plain(r["rel_rank"])
                rid = f"{src}-[{typ}@{rank}]->{dst}"
                if rid not in per_relationships:
                    per_relationships[rid] = {"id": rid, "type": typ, "start_node": src, "end_node": dst,
                                              "properties": plain(r["rel_props"])}
            for record in per_nodes.values():
                record["properties"] = pick(record["properties"], node_names)
            for record in per_relationships.values():
                record["properties"] = pick(record["properties"], relationship_names)
            for record in per_nodes.values():
                if record["id"] not in seen_nodes:
                    seen_nodes.add(record["id"])
                    nodes.append(record)
            for record in per_relationships.values():
                if record["id"] not in seen_relationships:
                    seen_relationships.add(record["id"])
                    relationships.append(record)
        return nodes, relationships

    return walk


def main():
    bench = Bench("NebulaGraph traversal against raw client calls and a plain merge (stand-in pool)",
                  libraries=["nebula3-python"])
    pool = FakePool(script())
    store = NebulaGraphDataStore.__new__(NebulaGraphDataStore)
    for name, value in (("connection_pool", pool), ("space", "kg"), ("user", "u"), ("password", "p"),
                        ("operation_wait_time", 0)):
        setattr(store, name, value)
    loop = asyncio.new_event_loop()
    cases = []
    try:
        for label, names in (("all properties", (None, None)), ("selected properties", (["age", "name"], ["since"]))):

            async def ours(names=names):
                pool.calls.clear()
                return await store.traverse_graph({"team": "core"}, names[0], names[1], DEPTH)

            theirs = plain_merge(pool, *names)
            got, expected = loop.run_until_complete(ours()), loop.run_until_complete(theirs())
            assert got == expected and len(got[0]) > STARTS and len(got[1]) > ROWS
            cases.append(bench.compare(
                f"{STARTS} starts x {ROWS:,} rows, {label}",
                {"store": lambda ours=ours: loop.run_until_complete(ours()),
                 "raw client + plain merge": lambda theirs=theirs: loop.run_until_complete(theirs())},
            ))
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw client + plain merge", "store"), at_least=1 / 1.2)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
