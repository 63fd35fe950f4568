"""Create of 100,000 chunks of dimension 384 into a new in-memory store
(`vector.create_from_vector`, vectors as float lists and as NumPy float32
rows) beside LangChain's InMemoryVectorStore.add_documents of the same
chunks, interleaved rounds, the collector on, medians and ratios.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_create.py [--rounds N] [--size N] [--only NAME,...]
"""

import asyncio
import gc
import statistics
import sys
import time

from bench_in_memory import DIM, LookupEmbeddings, make_data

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
    names = list(variants)
    samples = {n: [] for n in names}
    for r in range(ROUNDS):
        for n in names[r % len(names):] + names[: r % len(names)]:
            prepare, call = variants[n]
            arg = prepare()
            gc.collect()
            t0 = time.perf_counter()
            call(arg)
            samples[n].append(time.perf_counter() - t0)
            del arg
            gc.collect()
    med = {n: statistics.median(v) for n, v in samples.items()}
    for n in names:
        ratio = f"  langchain/this {med['langchain'] / med[n]:.2f}x" if "langchain" in med else ""
        print(f"{n:20s} median {med[n] * 1e3:8.1f} ms  rounds {[round(x * 1e3) for x in samples[n]]}{ratio}")


if __name__ == "__main__":
    main()
