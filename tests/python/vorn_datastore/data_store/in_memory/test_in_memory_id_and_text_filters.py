"""Filters on "id" and equalities with a text on a metadata field, in
listings, counts, updates and deletes: every answer is the one the full
evaluation gives (`apply_filters` over the chunk list), before and after
writes, and a retrieve of one id answers as the traced call does."""

import asyncio

import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.data_store.in_memory import query as q


Op = FilterOperator


N = 48  # enough rows that a text equality names few of them


def clause(key, op, value=None):
    return FilterClause(key=key, value=value, operator=op)


def group(condition, *members):
    return QueryFilter(filters=list(members), condition=condition)


def make_chunks():
    out = []
    for i in range(N):
        meta = {"key": f"k{i}", "kind": "ab"[i % 2], "rank": i}
        if i == 5:
            meta["key"] = 5  # a number: never equal to the text "5"
        if i == 7:
            meta["key"] = None
        if i in (8, 9):
            meta["key"] = "dup"
        if i == 10:
            meta = {"nested": {"key": "k10"}}
        out.append(Chunk(id=f"c{i}", content=f"text {i}", metadata=meta))
    out.append(Chunk(id="ünï", content="x", metadata={"key": "ünï"}))
    return out


FILTERS = [
    # on "id"
    clause("id", Op.EQ, "c3"),
    clause("id", Op.EQ, "missing"),
    clause("id", Op.EQ, 3),
    clause("id", Op.EQ, None),
    clause("id", Op.EQ, "ünï"),
    clause("id", Op.IN, ["c4", "c1", "c4", "nope"]),
    clause("id", Op.IN, []),
    clause("id", Op.IN, [1, 2]),
    clause("id", Op.IN, "c1"),
    clause("id", Op.NE, "c0"),
    clause("id", Op.NE, None),
    clause("id", Op.NIN, ["c0", "c2", "c0", "zz"]),
    clause("id", Op.NIN, "c0"),
    group("and", clause("id", Op.IN, ["c1", "c2", "c3"]), clause("id", Op.NE, "c2")),
    group("and", clause("id", Op.IN, ["c1", "c2", "c3"]), clause("id", Op.IN, ["c3", "c1", "c9"])),
    group("and", clause("id", Op.IN, ["c1", "c2"]), clause("metadata.kind", Op.EQ, "a")),
    group("and", clause("id", Op.NIN, ["c1", "c2"]), clause("metadata.rank", Op.LT, 5)),
    group("and", clause("metadata.rank", Op.GTE, 3), group("and", clause("id", Op.EQ, "c4"))),
    group("or", clause("id", Op.EQ, "c4")),
    group("or", clause("id", Op.EQ, "c4"), clause("id", Op.EQ, "c6")),
    group("not", clause("id", Op.EQ, "c4")),
    group("and"),
    # text equality on a metadata field
    clause("metadata.key", Op.EQ, "k3"),
    clause("metadata.key", Op.EQ, "dup"),
    clause("metadata.key", Op.EQ, "5"),
    clause("metadata.key", Op.EQ, "absent"),
    clause("key", Op.EQ, "k11"),
    clause("metadata.nested.key", Op.EQ, "k10"),
    clause("metadata.kind", Op.EQ, "a"),  # names half the rows: left to the scan
    group("and", clause("metadata.key", Op.EQ, "dup"), clause("metadata.rank", Op.EQ, 9)),
    group("and", clause("metadata.key", Op.EQ, "dup"), clause("id", Op.NE, "c8")),
    group("and", clause("metadata.key", Op.EQ, "k3"), clause("metadata.kind", Op.EQ, "a")),
    group("and", clause("metadata.key", Op.EQ, "k3"), clause("id", Op.IN, ["c3", "c4"])),
    # a clause that can raise: every row is evaluated, the error surfaces
    group("and", clause("id", Op.EQ, "c3"), clause("metadata.rank", Op.TEXT_CONTAINS, "1")),
    group("and", clause("metadata.key", Op.EQ, "k3"), clause("metadata.rank", Op.TEXT_CONTAINS, "1")),
]


def answer(fn):
    try:
        return [c.id for c in fn()]
    except TypeError as error:
        return ("TypeError", str(error))


def check_store_matches_full_evaluation(store_dict):
    chunks = list(store_dict.values())
    for node in FILTERS:
        expected = answer(lambda: q.apply_filters(chunks, node))
        assert answer(lambda: q.get_chunks_from_store(store_dict, node)) == expected, node
        if isinstance(expected, list):
            assert q.find_matching_chunk_ids(store_dict, node) == expected, node


def test_id_and_text_filters_answer_as_the_full_evaluation_before_and_after_writes():
    store = {c.id: c for c in make_chunks()}
    check_store_matches_full_evaluation(store)
    # writes the filters must follow: a key moved, a key removed, rows gone
    # and come back, a row added.
    store["c3"] = Chunk(id="c3", content="t", metadata={"key": "k4", "kind": "b"})
    store["c11"] = Chunk(id="c11", content="t", metadata={"rank": 1})
    assert q.delete_chunks_by_filters(store, clause("id", Op.IN, ["c8", "c20"])) == 2
    store["c8"] = Chunk(id="c8", content="t", metadata={"key": "dup"})
    store["new"] = Chunk(id="new", content="t", metadata={"key": "k3"})
    check_store_matches_full_evaluation(store)
    # enough deletes that the rows move to new positions
    before = len(store)
    assert q.delete_chunks_by_filters(store, clause("id", Op.NIN, ["c3", "c9", "new", "ünï"])) == before - 4
    check_store_matches_full_evaluation(store)


@pytest.mark.parametrize("node", FILTERS, ids=[str(i) for i in range(len(FILTERS))])
async def test_store_operations_by_id_and_text_filters(node):
    async def fresh():
        store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
        await store.fulltext.create(make_chunks())
        return store

    empty = isinstance(node, QueryFilter) and not node.filters  # a filter that selects nothing to write
    store = await fresh()
    expected = answer(lambda: q.apply_filters(make_chunks(), node))
    if not isinstance(expected, list):
        with pytest.raises(RuntimeError, match="TEXT_CONTAINS"):
            await store.get_size(node)
        return
    assert [c.id for c in await store.fulltext.retrieve(filters=node)] == expected
    assert await store.get_size(node) == len(expected)

    await store.fulltext.update({"metadata": {"touched": True}}, filters=node)
    touched = [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.touched", True))]
    assert touched == ([] if empty else expected)

    store = await fresh()
    await store.fulltext.delete(filters=node)
    kept = [c.id for c in make_chunks() if c.id not in set(expected) or empty]
    assert list(store.store) == kept


async def test_counts_of_id_exclusions_follow_the_dictionary():
    store = InMemoryDataStore().with_fulltext()
    await store.fulltext.create(make_chunks())
    assert await store.get_size(F.ne("id", "c1")) == N
    assert await store.get_size(F.nin("id", ["c1", "c2", "c1", "x"])) == N - 1
    store.store.pop("c2")  # changed from outside: seen by the next count
    assert await store.get_size(F.nin("id", ["c1", "c2"])) == N - 1
    assert await asyncio.gather(store.get_size(F.eq("id", "c3")), store.get_size(F.eq("id", "c2"))) == [1, 0]


async def test_text_filters_follow_the_stores_own_writes():
    store = InMemoryDataStore().with_fulltext()
    ft = store.fulltext
    await ft.create(make_chunks())

    async def keyed(text):
        return [c.id for c in await ft.retrieve(filters=F.eq("metadata.key", text))]

    assert await keyed("k3") == ["c3"] and await keyed("dup") == ["c8", "c9"]
    await ft.update({"metadata": {"key": "dup"}}, filters=F.eq("id", "c3"))
    await ft.create([Chunk(id="late", content="t", metadata={"key": "k3"}), Chunk(id="c9", content="t", metadata={})])
    await ft.delete(filters=F.eq("id", "c8"))
    assert await keyed("k3") == ["late"]
    assert await keyed("dup") == ["c3"]
    chunks = list(store.store.values())
    for node in FILTERS:
        assert answer(lambda: q.get_chunks_from_store(store.store, node)) == answer(lambda: q.apply_filters(chunks, node))


def test_a_retrieve_of_one_id_answers_as_the_traced_call():
    """Without a tracer provider (none is set in a process of its own) a
    retrieve of one id answers with the same stored chunks as the same clause
    inside a group, after every kind of write, and runs every step of the
    traced call whenever one would show (encryption, a step replaced on the
    class or the instance, options, a subclass, a tracer provider installed
    later)."""
    import subprocess
    import sys

    code = """
import asyncio
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import QueryFilter, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.data_store.in_memory.fulltext import InMemoryFulltextCapability
from vorn_datastore.encryptor import AESGCMEncryptor

IDS = ["c0", "c3", "ünï", "missing", "", "late"]

async def check(ft):
    for i in IDS:
        alone = await ft.retrieve(filters=F.eq("id", i))
        grouped = await ft.retrieve(filters=QueryFilter(filters=[F.eq("id", i)]))
        assert [id(c) for c in alone] == [id(c) for c in grouped], i
        assert [c.id for c in alone] == ([i] if i in ft.store else []), i
        assert all(c is ft.store[i] for c in alone)

async def main():
    store = InMemoryDataStore().with_fulltext()
    ft = store.fulltext
    await ft.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={"k": i}) for i in range(8)]
                    + [Chunk(id="ünï", content="x", metadata={})])
    await check(ft)
    await ft.update({"content": "changed"}, filters=F.eq("id", "c3"))
    assert (await ft.retrieve(filters=F.eq("id", "c3")))[0].content == "changed"
    await ft.delete(filters=F.eq("id", "c0"))
    await ft.create([Chunk(id="late", content="t")])
    store.store["outside"] = Chunk(id="outside", content="o")  # the dict changed from outside
    assert [c.id for c in await ft.retrieve(filters=F.eq("id", "outside"))] == ["outside"]
    store.store.pop("c3")
    await check(ft)
    assert await ft.retrieve(filters=F.eq("id", "c5"), options=QueryOptions(offset=1, limit=5)) == []
    assert [c.id for c in await ft.retrieve(filters=F.eq("id", 5))] == []
    await ft.clear()
    await check(ft)
    await ft.create([Chunk(id="late", content="t")])

    # encryption: the retrieve decrypts
    sealed = InMemoryDataStore().with_fulltext()
    sealed.with_encryption(AESGCMEncryptor(b"k" * 32), ["content"])
    await sealed.fulltext.create([Chunk(id="s", content="secret")])
    assert [c.content for c in await sealed.fulltext.retrieve(filters=F.eq("id", "s"))] == ["secret"]

    # a step replaced on the instance, then on the class, is the one that runs
    calls = []
    own = ft._retrieve
    async def on_instance(filters=None, options=None, **kwargs):
        calls.append("instance")
        return await own(filters, options, **kwargs)
    ft._retrieve = on_instance
    await ft.retrieve(filters=F.eq("id", "late"))
    del ft._retrieve
    before = InMemoryFulltextCapability._decrypt_chunks
    def on_class(self, chunks):
        calls.append("class")
        return before(self, chunks)
    InMemoryFulltextCapability._decrypt_chunks = on_class
    try:
        assert [c.id for c in await ft.retrieve(filters=F.eq("id", "late"))] == ["late"]
    finally:
        InMemoryFulltextCapability._decrypt_chunks = before
    assert calls == ["instance", "class"]

    # a subclass: its own steps run
    class Layered(InMemoryFulltextCapability):
        async def _retrieve(self, filters=None, options=None, **kwargs):
            calls.append("subclass")
            return await super()._retrieve(filters, options, **kwargs)
    layered = Layered(store=store.store)
    assert [c.id for c in await layered.retrieve(filters=F.eq("id", "late"))] == ["late"]
    assert calls[-1] == "subclass"

    # a tracer provider installed later: the lookup is on its span
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)
    assert [c.id for c in await ft.retrieve(filters=F.eq("id", "late"))] == ["late"]
    assert [s.name for s in exporter.get_finished_spans()] == ["vorn.datastore.fulltext.retrieve"]

asyncio.run(main())
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
