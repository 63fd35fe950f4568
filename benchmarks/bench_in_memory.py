"""The in-memory data store on 100,000 chunks of dimension 384 with metadata,
against NumPy brute force, LangChain's InMemoryVectorStore and Haystack's
InMemoryDocumentStore doing the same work, side by side in one run:

- filtered retrieval: category == "c3" and year >= 2020 (about 2,000 chunks),
  and `in_` of 5 of the 10 categories (about half the chunks);
- vector top-10, without and with a metadata filter (category == "c3"); NumPy
  on one BLAS thread and on all of them (threadpoolctl reports how many);
- update by filter (about 2% of the chunks, one metadata key), delete by
  filter (about 2%, the chunks written back untimed between calls) and
  create of all the chunks (a new store per call);
- fuzzy retrieval: the chunks within 2 edits of a text (a stored text with a
  typo); LangChain and Haystack have none, so the comparison is rapidfuzz's
  batch call `process.extract(..., scorer=Levenshtein.distance,
  score_cutoff=2)` and the per-text loop a user might write.

The collector stays on while timing (as users run). Every store answers with
its own result objects (chunks, documents); NumPy answers with row numbers
over columns prepared in advance. Then the resident memory each store holds
for the same chunks, each measured in a process of its own: the growth of
the store call alone against the raw float32 vectors, and the freed heap the
allocator holds afterwards.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_in_memory.py [--quick] [--rounds N] [--size N]
    PYTHONPATH=src:build/dev python3 benchmarks/bench_in_memory.py --memory-table [--size N]   (memory alone)
"""

import asyncio
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np
import psutil
from harness import Bench, Case, Spread

SIZE = int(sys.argv[sys.argv.index("--size") + 1]) if "--size" in sys.argv else 100_000
DIM = 384
CATEGORIES = [f"c{i}" for i in range(10)]
LANGS = ["en", "de", "fr", "es", "it"]
WORDS = ("vector search index chunk store query filter embedding score memory native fast python "
         "engine cache table record field value order page fuzzy match cosine nearest").split()


def make_data(size=SIZE, seed=7):
    """Texts, metadata and float vectors (Python lists), the same on every call."""
    rng = np.random.default_rng(seed)
    matrix = rng.standard_normal((size, DIM), dtype=np.float32)
    words = rng.integers(0, len(WORDS), (size, 8))
    cats = rng.integers(0, len(CATEGORIES), size)
    years = rng.integers(2000, 2025, size)
    langs = rng.integers(0, len(LANGS), size)
    texts = [" ".join(WORDS[w] for w in row) + f" {i}" for i, row in enumerate(words)]
    metas = [
        {"category": CATEGORIES[c], "year": int(y), "lang": LANGS[l], "rating": float(i % 50) / 10, "slot": i % 50}
        for i, (c, y, l) in enumerate(zip(cats, years, langs))
    ]
    return texts, metas, matrix, cats, years


# --- the stores -------------------------------------------------------------------------


def build_vorn(texts, metas, vectors, indexed):
    from vorn_core.schema import Chunk
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    from vorn_inference.em_invoker import HashingEMInvoker

    store = InMemoryDataStore(indexed=indexed, indexed_fields=["metadata.category"] if indexed else None)
    store.with_fulltext().with_vector(em_invoker=HashingEMInvoker(DIM))
    pairs = [(Chunk(id=str(i), content=t, metadata=dict(m)), v) for i, (t, m, v) in enumerate(zip(texts, metas, vectors))]
    asyncio.run(store.vector.create_from_vector(pairs))
    return store


class LookupEmbeddings:
    """LangChain embeddings that hand back the prepared vector of each text."""

    def __init__(self, texts, vectors):
        self.by_text = dict(zip(texts, vectors))

    def embed_documents(self, texts):
        return [self.by_text[t] for t in texts]

    def embed_query(self, text):
        return self.by_text[text]


def build_langchain(texts, metas, vectors):
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import InMemoryVectorStore

    embeddings = type("Lookup", (LookupEmbeddings, Embeddings), {})(texts, vectors)
    store = InMemoryVectorStore(embeddings)
    docs = [Document(page_content=t, metadata=dict(m)) for t, m in zip(texts, metas)]
    store.add_documents(docs, ids=[str(i) for i in range(len(docs))])
    return store


def build_haystack(texts, metas, vectors):
    from haystack import Document
    from haystack.document_stores.in_memory import InMemoryDocumentStore

    store = InMemoryDocumentStore(embedding_similarity_function="cosine")
    store.write_documents([Document(id=str(i), content=t, meta=dict(m), embedding=v)
                           for i, (t, m, v) in enumerate(zip(texts, metas, vectors))])
    return store


def langchain_update(store, flag):
    """What a LangChain user writes for an update by the ~2% filter: one new
    metadata dict per matching document."""
    for d in store.store.values():
        m = d["metadata"]
        if m["category"] == "c3" and m["year"] >= 2020:
            d["metadata"] = {**m, "flag": flag}


# --- memory, one process per store ------------------------------------------------------


def numpy_top10(matrix, norms, query, rows=None):
    """The NumPy floor of a cosine top-10: indices into `matrix` (or into
    the given `rows` of it), best first, ties to the earlier row."""
    m = matrix if rows is None else matrix[rows]
    n = norms if rows is None else norms[rows]
    scores = (m @ query) / (n * np.linalg.norm(query))
    best = np.argpartition(-scores, 10)[:10]
    best = best[np.argsort(-scores[best], kind="stable")]
    return best if rows is None else rows[best]


def rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def held_heap():
    """Bytes the C allocator holds free (glibc's mallinfo2), or 0 elsewhere."""
    import ctypes

    class Info(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return 0
    fn.restype = Info
    return fn().fordblks


def memory_child(kind):
    start = rss()
    texts, metas, matrix, *_ = make_data()
    if kind.startswith("vorn, float32 rows"):
        # the caller's array stays; each chunk's vector is one of its rows,
        # in its metadata (as "vorn" has its lists) or paired with it
        from vorn_core.schema import Chunk

        rows = list(matrix)
        paired = kind.endswith("create_from_vector")
        chunks = [Chunk(id=str(i), content=t, metadata=dict(m) if paired else {**m, "vector": v})
                  for i, (t, m, v) in enumerate(zip(texts, metas, rows))]
        pairs = list(zip(chunks, rows))
        data = objects = rss()
        from vorn_datastore.data_store.in_memory import InMemoryDataStore
        from vorn_inference.em_invoker import HashingEMInvoker  # never asked: the vectors are given

        store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
        store.with_fulltext().with_vector(em_invoker=HashingEMInvoker(DIM))
        if paired:
            asyncio.run(store.vector.create_from_vector(pairs))
        else:
            asyncio.run(store.fulltext.create(chunks))
        asyncio.run(store.get_size())
        done = rss()
        print(json.dumps({"start": start, "data": data, "objects": objects, "done": done, "held": held_heap()}))
        return
    vectors = [row.tolist() for row in matrix]
    del matrix
    data = rss()
    if kind == "vorn":
        from vorn_core.schema import Chunk  # the chunks' own objects, as a caller makes them

        chunks = [Chunk(id=str(i), content=t, metadata={**m, "vector": v})
                  for i, (t, m, v) in enumerate(zip(texts, metas, vectors))]
        objects = rss()
        from vorn_datastore.data_store.in_memory import InMemoryDataStore

        store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"]).with_fulltext()
        asyncio.run(store.fulltext.create(chunks))
        asyncio.run(store.get_size())
    elif kind == "numpy":
        objects = rss()
        store = np.array(vectors, dtype=np.float32)
    else:
        objects = rss()
        store = (build_langchain if kind == "langchain" else build_haystack)(texts, metas, vectors)
    done = rss()
    print(json.dumps({"start": start, "data": data, "objects": objects, "done": done, "held": held_heap()}))


def measure_memory(kind):
    out = subprocess.run([sys.executable, __file__, "--memory", kind, "--size", str(SIZE)],
                         capture_output=True, text=True, check=True, env=os.environ.copy())
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- timing ----------------------------------------------------------------------------------


def timed_rounds(bench, name, variants):
    """Interleaved rounds of calls that change the store: each variant is a
    pair (prepare, call); `prepare()` runs untimed before each timed call and
    its result is the call's argument. The collector stays on."""
    names = list(variants)
    samples = {n: [] for n in names}
    for r in range(bench.rounds):
        for n in names[r % len(names):] + names[: r % len(names)]:
            prepare, call = variants[n]
            arg = prepare()
            gc.collect()
            t0 = time.perf_counter()
            call(arg)
            samples[n].append(time.perf_counter() - t0)
            del arg
    return Case(name, {n: Spread(v) for n, v in samples.items()}, _rounds=samples)


def destructive_cases(bench, run, vorn, langchain, haystack, texts, metas, vectors, matrix):
    """Delete by filter (about 2%: one of 50 slots, written back untimed
    before the next call) and create of every chunk into a new store."""
    from haystack import Document
    from haystack.document_stores.in_memory import InMemoryDocumentStore
    from langchain_core.documents import Document as LcDocument
    from vorn_core.schema import Chunk
    from vorn_datastore.core.filters.filter import eq
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    from vorn_inference.em_invoker import HashingEMInvoker

    slot = 7
    rows = [i for i, m in enumerate(metas) if m["slot"] == slot]

    def vorn_back():
        pairs = [(Chunk(id=str(i), content=texts[i], metadata=dict(metas[i])), vectors[i]) for i in rows]
        run(vorn.vector.create_from_vector(pairs))
        return eq("metadata.slot", slot)

    def lc_back():
        langchain.add_documents([LcDocument(page_content=texts[i], metadata=dict(metas[i])) for i in rows],
                                ids=[str(i) for i in rows])

    def lc_delete(_):
        langchain.delete([k for k, d in langchain.store.items() if d["metadata"]["slot"] == slot])

    def hs_back():
        from haystack.document_stores.types import DuplicatePolicy

        haystack.write_documents([Document(id=str(i), content=texts[i], meta=dict(metas[i]), embedding=vectors[i])
                                  for i in rows], policy=DuplicatePolicy.OVERWRITE)

    deletes = timed_rounds(bench, "delete by filter (~2%)", {
        "vorn": (vorn_back, lambda f: run(vorn.vector.delete(filters=f))),
        "langchain": (lc_back, lc_delete),
        "haystack": (hs_back, lambda _: haystack.delete_by_filter({"field": "meta.slot", "operator": "==", "value": slot}))})
    for back in (vorn_back, lc_back, hs_back):
        back()

    def vorn_pairs():
        return [(Chunk(id=str(i), content=t, metadata=dict(m)), v) for i, (t, m, v) in enumerate(zip(texts, metas, vectors))]

    def vorn_create(pairs):
        store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
        store.with_fulltext().with_vector(em_invoker=HashingEMInvoker(DIM))
        run(store.vector.create_from_vector(pairs))

    def vorn_array_pairs():
        return [(Chunk(id=str(i), content=t, metadata=dict(m)), matrix[i]) for i, (t, m) in enumerate(zip(texts, metas))]

    def lc_docs():
        return [LcDocument(page_content=t, metadata=dict(m)) for t, m in zip(texts, metas)]

    def lc_create(docs):
        from langchain_core.embeddings import Embeddings
        from langchain_core.vectorstores import InMemoryVectorStore

        store = InMemoryVectorStore(type("Lookup", (LookupEmbeddings, Embeddings), {})(texts, vectors))
        store.add_documents(docs, ids=[str(i) for i in range(len(docs))])

    def hs_create(docs):
        InMemoryDocumentStore(embedding_similarity_function="cosine").write_documents(docs)

    creates = timed_rounds(bench, f"create {len(texts):,}", {
        "vorn": (vorn_pairs, vorn_create),
        "vorn, NumPy rows": (vorn_array_pairs, vorn_create),
        "langchain": (lc_docs, lc_create),
        "haystack": (lambda: [Document(id=str(i), content=t, meta=dict(m), embedding=v)
                              for i, (t, m, v) in enumerate(zip(texts, metas, vectors))], hs_create)})
    return [deletes, creates]



def main():
    from rapidfuzz import process
    from rapidfuzz.distance import Levenshtein
    from threadpoolctl import threadpool_info, threadpool_limits
    from vorn_datastore.core.filters import QueryOptions
    from vorn_datastore.core.filters.filter import and_, eq, gte, in_

    bench = Bench(f"In-memory data store, {SIZE:,} chunks of dimension {DIM}",
                  libraries=["numpy", "langchain-core", "haystack-ai", "rapidfuzz", "threadpoolctl"])
    texts, metas, matrix, cats, years = make_data()
    vectors = [row.tolist() for row in matrix]
    vorn = build_vorn(texts, metas, vectors, indexed=True)
    scan = build_vorn(texts, metas, vectors, indexed=False)
    langchain = build_langchain(texts, metas, vectors)
    haystack = build_haystack(texts, metas, vectors)
    norms = np.linalg.norm(matrix, axis=1)
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete

    query = np.random.default_rng(11).standard_normal(DIM, dtype=np.float32)
    q = query.tolist()
    c3 = CATEGORIES.index("c3")
    top10 = QueryOptions(limit=10)
    by_cat = eq("metadata.category", "c3")
    flt = and_(by_cat, gte("metadata.year", 2020))
    hs_cat = {"field": "meta.category", "operator": "==", "value": "c3"}
    hs_flt = {"operator": "AND", "conditions": [hs_cat, {"field": "meta.year", "operator": ">=", "value": 2020}]}

    def numpy_topk(rows=None):
        return numpy_top10(matrix, norms, query, rows)

    def lc_filtered():
        return [d for d in langchain.store.values() if d["metadata"]["category"] == "c3" and d["metadata"]["year"] >= 2020]

    expected = sum(1 for m in metas if m["category"] == "c3" and m["year"] >= 2020)
    assert len(run(vorn.fulltext.retrieve(filters=flt))) == expected == len(haystack.filter_documents(hs_flt))
    assert len(lc_filtered()) == expected == len(np.nonzero((cats == c3) & (years >= 2020))[0])
    want = [int(i) for i in numpy_topk()]
    assert [int(c.id) for c in run(vorn.vector.retrieve_by_vector(q, options=top10))] == want
    half = CATEGORIES[:5]
    by_half = in_("metadata.category", half)
    hs_half = {"field": "meta.category", "operator": "in", "value": half}
    half_codes = np.arange(5)
    half_set = set(half)

    def lc_half():
        return [d for d in langchain.store.values() if d["metadata"]["category"] in half_set]

    expected_half = int(np.isin(cats, half_codes).sum())
    assert len(run(vorn.fulltext.retrieve(filters=by_half))) == expected_half == len(lc_half())
    assert len(haystack.filter_documents(hs_half)) == expected_half
    blas = sum(p.get("num_threads", 0) for p in threadpool_info() if p.get("user_api") == "blas")
    bench.note(f"NumPy's BLAS threads (threadpoolctl): {blas}\n")

    cases = [
        bench.compare("filtered retrieval (~2% of chunks)", gc_on=True, variants={
            "vorn": lambda: run(vorn.fulltext.retrieve(filters=flt)),
            "vorn, no index": lambda: run(scan.fulltext.retrieve(filters=flt)),
            "numpy": lambda: np.nonzero((cats == c3) & (years >= 2020))[0],
            "langchain": lc_filtered,
            "haystack": lambda: haystack.filter_documents(hs_flt)}),
        bench.compare("vector top-10", gc_on=True, around={"numpy, 1 thread": lambda: threadpool_limits(1)}, variants={
            "vorn": lambda: run(vorn.vector.retrieve_by_vector(q, options=top10)),
            "numpy": numpy_topk,
            "numpy, 1 thread": numpy_topk,
            "langchain": lambda: langchain.similarity_search_by_vector(q, k=10),
            "haystack": lambda: haystack.embedding_retrieval(q, top_k=10)}),
        bench.compare("vector top-10, category filter (10%)", gc_on=True, variants={
            "vorn": lambda: run(vorn.vector.retrieve_by_vector(q, filters=by_cat, options=top10)),
            "vorn, no index": lambda: run(scan.vector.retrieve_by_vector(q, filters=by_cat, options=top10)),
            "numpy": lambda: numpy_topk(np.nonzero(cats == c3)[0]),
            "langchain": lambda: langchain.similarity_search_by_vector(
                q, k=10, filter=lambda d: d.metadata["category"] == "c3"),
            "haystack": lambda: haystack.embedding_retrieval(q, filters=hs_cat, top_k=10)}),
        bench.compare("filtered retrieval (~50%, in_ of 5 values)", gc_on=True, variants={
            "vorn": lambda: run(vorn.fulltext.retrieve(filters=by_half)),
            "vorn, no index": lambda: run(scan.fulltext.retrieve(filters=by_half)),
            "numpy": lambda: np.nonzero(np.isin(cats, half_codes))[0],
            "langchain": lc_half,
            "haystack": lambda: haystack.filter_documents(hs_half)}),
    ]
    counter = iter(range(1 << 30))

    def lc_update():
        langchain_update(langchain, next(counter))

    updates = bench.compare("update by filter (~2%, one key)", gc_on=True, variants={
        "vorn": lambda: run(vorn.fulltext.update({"metadata": {"flag": next(counter)}}, filters=flt)),
        "vorn, no index": lambda: run(scan.fulltext.update({"metadata": {"flag": next(counter)}}, filters=flt)),
        "langchain": lc_update,
        "haystack": lambda: haystack.update_by_filter(hs_flt, {"flag": next(counter)})})
    assert all(c.metadata.get("flag") is not None for c in run(vorn.fulltext.retrieve(filters=flt)))

    hs_id = {"field": "id", "operator": "==", "value": "4242"}
    assert [c.id for c in run(vorn.fulltext.retrieve(filters=eq("id", "4242")))] == ["4242"]
    # The lookups take microseconds and Haystack's filter over every document
    # about 100 ms: timed in one case, every variant would run once per batch
    # (the harness gives all the slowest one's batch), each call alone just
    # after the collector has walked the whole heap, with cold caches (a dict
    # get then reads 10-20 us). Haystack is timed apart.
    by_id = bench.compare("lookup by id (eq on \"id\")", {
        "vorn": lambda: run(vorn.fulltext.retrieve(filters=eq("id", "4242"))),
        "vorn, count": lambda: run(vorn.get_size(eq("id", "4242"))),
        "dict get": lambda: [vorn.store["4242"]],
        "langchain": lambda: langchain.get_by_ids(["4242"])})
    by_id_haystack = bench.compare("lookup by id, beside Haystack (one call per batch)", {
        "vorn": lambda: run(vorn.fulltext.retrieve(filters=eq("id", "4242"))),
        "haystack": lambda: haystack.filter_documents(hs_id)})
    typo = texts[4242].replace("e", "a", 1)
    contents = [d["text"] for d in langchain.store.values()]

    def rapidfuzz_loop():
        found = [(Levenshtein.distance(typo, t), i) for i, t in enumerate(contents)]
        return sorted((d, i) for d, i in found if d <= 2)

    def rapidfuzz_batch():
        return process.extract(typo, contents, scorer=Levenshtein.distance, score_cutoff=2, limit=None)

    assert [c.id for c in run(vorn.fulltext.retrieve_fuzzy(typo, max_distance=2))] == ["4242"]
    assert [i for _, _, i in rapidfuzz_batch()] == [4242]
    fuzzy = bench.compare("fuzzy retrieval (within 2 edits)", gc_on=True, variants={
        "vorn": lambda: run(vorn.fulltext.retrieve_fuzzy(typo, max_distance=2)),
        "rapidfuzz process.extract": rapidfuzz_batch,
        "rapidfuzz loop": rapidfuzz_loop})
    writes = destructive_cases(bench, run, vorn, langchain, haystack, texts, metas, vectors, matrix)
    bench.table(cases, baseline="vorn")
    bench.table([updates, *writes], baseline="vorn")
    bench.table(fuzzy, baseline="vorn")
    bench.table([by_id, by_id_haystack], baseline="vorn")

    bench.target("filtered retrieval vs LangChain", cases[0].ratio("langchain", "vorn"), at_least=15)
    bench.target("filtered retrieval within 3x NumPy (3 x numpy / vorn)",
                 Spread([3 * x for x in cases[0].ratio("numpy", "vorn").samples]), at_least=1)
    bench.target("~50% filter vs LangChain", cases[3].ratio("langchain", "vorn"), at_least=3)
    bench.target("update by filter vs LangChain", updates.ratio("langchain", "vorn"), at_least=2)
    bench.target("delete by filter vs LangChain", writes[0].ratio("langchain", "vorn"), at_least=1)
    bench.target("create vs LangChain", writes[1].ratio("langchain", "vorn"), at_least=1)
    bench.target("fuzzy vs rapidfuzz process.extract", fuzzy.ratio("rapidfuzz process.extract", "vorn"), at_least=1)
    bench.target("vector top-10 vs NumPy on one thread", cases[1].ratio("numpy, 1 thread", "vorn"), at_least=1)
    bench.target("filtered retrieval vs Haystack", cases[0].ratio("haystack", "vorn"), at_least=10)
    bench.target("vector top-10 vs NumPy", cases[1].ratio("numpy", "vorn"), at_least=1)
    bench.target("filtered vector top-10 vs LangChain", cases[2].ratio("langchain", "vorn"), at_least=10)
    bench.target("filtered vector top-10 vs Haystack", cases[2].ratio("haystack", "vorn"), at_least=10)
    bench.target("eq(\"id\") under 50 µs (50 µs / time)", 50e-6 / by_id.median("vorn"), at_least=1)
    loop.close()

    del vorn, scan, langchain, haystack
    gc.collect()
    memory_table(bench)
    bench.finish()


def memory_table(bench):
    raw = SIZE * DIM * 4
    bench.note("\nResident memory for the same chunks (one process per store; MiB):\n")
    print("| store | chunks' own objects | store call | store call / raw float32 | freed heap held | "
          "store total | raw float32 + objects | total / (raw + objects) |")
    print("|---|---|---|---|---|---|---|---|")
    store_call = {}
    for kind in ("vorn", "vorn, float32 rows", "vorn, float32 rows, create_from_vector", "langchain", "haystack",
                 "numpy"):
        m = measure_memory(kind)
        objects = m["objects"] - m["start"]
        total = m["done"] - m["start"]
        store_call[kind] = m["done"] - m["objects"]
        mib = 1 << 20
        print(f"| {kind} | {objects / mib:.0f} | {store_call[kind] / mib:.0f} | {store_call[kind] / raw:.2f} | "
              f"{m['held'] / mib:.0f} | {total / mib:.0f} | {(raw + objects) / mib:.0f} | {total / (raw + objects):.2f} |",
              flush=True)
    bench.target("store-call memory per raw float32 (1.5 / ratio)", 1.5 / max(store_call["vorn"] / raw, 1e-9),
                 at_least=1)
    bench.target("store-call memory per raw float32, float32 rows (1.5 / ratio)",
                 1.5 / max(store_call["vorn, float32 rows"] / raw, 1e-9), at_least=1)
    bench.target("store-call memory per raw float32, float32 rows paired (1.5 / ratio)",
                 1.5 / max(store_call["vorn, float32 rows, create_from_vector"] / raw, 1e-9), at_least=1)


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory_child(sys.argv[sys.argv.index("--memory") + 1])
    elif "--memory-table" in sys.argv:
        table = Bench(f"In-memory data store memory, {SIZE:,} chunks of dimension {DIM}", libraries=["numpy"])
        memory_table(table)
        table.finish()
    else:
        main()
