"""Lookups that skip the scan on the in-memory store, in a process that holds
only that store (100,000 chunks): `eq("id")`, `in_("id")` of 10 ids and
`ne("id")` through the public retrieve and count, and `eq` on a metadata text
held by one chunk, beside a metadata `eq` that matches 10% (a scan), a
plain dict get and LangChain's in-memory store's `get_by_ids` (and its
awaited `aget_by_ids`) holding the same chunks; and a delete by `eq("id")` followed by a create of that
chunk again (one timed pair: the id found, dropped and added back). Calls
are awaited inside a running loop, as an application makes them (collector
on): each timed
call of the harness awaits K = 50 of them in one coroutine, and the table
shows the time per awaited call.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_id_lookup.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio

from harness import Bench
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore

SIZE = 100_000


def build_langchain():
    """LangChain's in-memory store holding the same chunks (a constant
    embedding: only the lookup by id is timed)."""
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import InMemoryVectorStore

    class Constant(Embeddings):
        def embed_documents(self, texts):
            return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

        def embed_query(self, text):
            return [1.0, 0.0, 0.0, 0.0]

    store = InMemoryVectorStore(Constant())
    store.add_documents([Document(page_content=f"text {i}", metadata={"category": f"c{i % 10}", "key": f"k{i}"})
                         for i in range(SIZE)], ids=[str(i) for i in range(SIZE)])
    return store


def main():
    bench = Bench(f"Lookups by id and by a metadata text, {SIZE:,} chunks", rounds=11,
                  libraries=["langchain-core"])
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete
    store = InMemoryDataStore().with_fulltext()
    run(store.fulltext.create(
        [Chunk(id=str(i), content=f"text {i}", metadata={"category": f"c{i % 10}", "key": f"k{i}"})
         for i in range(SIZE)]))
    ft = store.fulltext
    ten = [str(i * 997) for i in range(10)]
    assert [c.id for c in run(ft.retrieve(filters=F.eq("id", "4242")))] == ["4242"]
    assert len(run(ft.retrieve(filters=F.in_("id", ten)))) == 10
    langchain = build_langchain()
    assert [d.id for d in langchain.get_by_ids(["4242"])] == ["4242"]
    assert run(ft.retrieve(filters=F.eq("id", "4242")))[0].content == langchain.get_by_ids(["4242"])[0].page_content
    K = 50

    def awaited(make):
        async def batch():
            for _ in range(K):
                await make()
        return lambda: run(batch())

    async def get():
        return [store.store["4242"]]

    async def langchain_get():  # LangChain's lookup is a plain call
        return langchain.get_by_ids(["4242"])

    async def delete_and_back():
        await ft.delete(filters=F.eq("id", "4242"))
        await ft.create([Chunk(id="4242", content="text 4242", metadata={"category": "c2", "key": "k4242"})])

    case = bench.compare("lookups", {
        "retrieve eq id": awaited(lambda: ft.retrieve(filters=F.eq("id", "4242"))),
        "count eq id": awaited(lambda: store.get_size(F.eq("id", "4242"))),
        "retrieve in_ 10 ids": awaited(lambda: ft.retrieve(filters=F.in_("id", ten))),
        "count ne id": awaited(lambda: store.get_size(F.ne("id", "4242"))),
        "retrieve eq metadata text (1 chunk)": awaited(lambda: ft.retrieve(filters=F.eq("metadata.key", "k4242"))),
        "retrieve eq metadata (10%, scan)": awaited(lambda: ft.retrieve(filters=F.eq("metadata.category", "c3"))),
        "dict get": awaited(get),
        "langchain get_by_ids": awaited(langchain_get),
        "langchain aget_by_ids": awaited(lambda: langchain.aget_by_ids(["4242"])),
        "delete eq id, then create it again": awaited(delete_and_back),
    }, gc_on=True)
    print("| lookup, 100,000 chunks | time per awaited call |")
    print("|---|---|")
    for name, spread in case.times.items():
        print(f"| {name} | {spread.median / K * 1e6:.1f} µs {spread.pm()} |")
    print()
    bench.target("eq(\"id\") under 50 µs (50 µs / time)", 50e-6 / (case.median("retrieve eq id") / K), at_least=1)
    bench.target("retrieve eq id: langchain get_by_ids / ours", case.ratio("langchain get_by_ids", "retrieve eq id"),
                 at_least=1)
    bench.finish()
    loop.close()


if __name__ == "__main__":
    main()
