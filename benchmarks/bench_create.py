"""Create of 100,000 chunks of dimension 384 into a new in-memory store
(`vector.create_from_vector`, vectors as float lists and as NumPy float32
rows) beside LangChain's InMemoryVectorStore.add_documents of the same
chunks, interleaved rounds, the collector on, medians and ratios.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_create.py [--rounds N] [--size N] [--only NAME,...]
"""

import asyncio
import sys

from bench_in_memory import DIM, LookupEmbeddings, make_data, timed_rounds
from harness import Bench

SIZE = int(sys.argv[sys.argv.index("--size") + 1]) if "--size" in sys.argv else 100_000
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
ONLY = sys.argv[sys.argv.index("--only") + 1].split(",") if "--only" in sys.argv else None


def main():
    from langchain_core.documents import Document as LcDocument
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import InMemoryVectorStore
    from vorn_core.schema import Chunk
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    from vorn_inference.em_invoker import HashingEMInvoker

    bench = Bench(f"In-memory create, {SIZE:,} chunks of dimension {DIM}", libraries=["langchain-core"], rounds=ROUNDS)
    texts, metas, matrix, _, _ = make_data(SIZE)
    vectors = [row.tolist() for row in matrix]
    loop = asyncio.new_event_loop()

    def vorn_create(pairs):
        store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
        store.with_fulltext().with_vector(em_invoker=HashingEMInvoker(DIM))
        loop.run_until_complete(store.vector.create_from_vector(pairs))
        assert len(store.store) == SIZE

    def lc_create(docs):
        store = InMemoryVectorStore(type("Lookup", (LookupEmbeddings, Embeddings), {})(texts, vectors))
        store.add_documents(docs, ids=[str(i) for i in range(len(docs))])

    variants = {
        "vorn": (lambda: [(Chunk(id=str(i), content=t, metadata=dict(m)), v)
                          for i, (t, m, v) in enumerate(zip(texts, metas, vectors))], vorn_create),
        "vorn, NumPy rows": (lambda: [(Chunk(id=str(i), content=t, metadata=dict(m)), matrix[i])
                                      for i, (t, m) in enumerate(zip(texts, metas))], vorn_create),
        "langchain": (lambda: [LcDocument(page_content=t, metadata=dict(m)) for t, m in zip(texts, metas)], lc_create),
    }
    if ONLY:
        variants = {k: v for k, v in variants.items() if k in ONLY}
    case = timed_rounds(bench, f"create {SIZE:,}", variants)
    bench.table([case], baseline="vorn")
    if "langchain" in variants:
        bench.target("create vs LangChain", case.ratio("langchain", "vorn"), at_least=1)
    bench.finish()

if __name__ == "__main__":
    main()
