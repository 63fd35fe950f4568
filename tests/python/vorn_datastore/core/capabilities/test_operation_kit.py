"""What the capability bases share: the observed-operation primitive (native
bodies bound to their arguments, overridable span hook, no-op tracer path),
cooperative __init__ through super(), and declared types on every method."""

import asyncio
import gc
import inspect
import types
import weakref

import pytest
from opentelemetry.trace import NoOpTracer

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability
from vorn_datastore.core.capabilities.vector_capability import BaseVectorCapability
from vorn_datastore.observability import tracing
from vorn_datastore.observability.tracing import SpanOperation


class Store(BaseFulltextCapability):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.rows = {}
        self.updates = []

    async def _create(self, chunks, **kwargs):
        self.rows.update({c.id: c for c in chunks})

    async def _retrieve(self, filters=None, options=None, **kwargs):
        return list(self.rows.values())

    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        return []

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        self.updates.append((update_values, batch_size, kwargs))

    async def _delete(self, filters=None, options=None, **kwargs):
        return {"deleted": len(self.rows)}

    async def _clear(self, **kwargs):
        self.rows.clear()


class Watched(Store):
    """Overrides the span hook: sees every operation as a callable."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.seen = []

    async def _run_observed_operation(self, span_operation, operation_fn, **kwargs):
        self.seen.append((span_operation, operation_fn, kwargs))
        result = await super()._run_observed_operation(span_operation, operation_fn, **kwargs)
        if callable(kwargs.get("batch_size")):
            self.seen.append(("batch size", kwargs["batch_size"]()))
        return result


async def test_an_overriding_span_hook_gets_each_operation_as_a_bound_body(span_exporter):
    store = Watched(default_batch_size=7)
    await store.create([Chunk(content="a"), Chunk(content="b")])
    assert [c.content for c in await store.retrieve()] == ["a", "b"]
    await store.update({"content": "x"}, tag=1)
    assert await store.delete() == {"deleted": 2}
    await store.clear()

    operations = [s[0] for s in store.seen if s[0] != "batch size"]
    assert operations == [SpanOperation.CREATE, SpanOperation.RETRIEVE, SpanOperation.UPDATE,
                          SpanOperation.DELETE, SpanOperation.CLEAR]
    bodies = [s[1] for s in store.seen if s[0] != "batch size"]
    assert all(type(b).__name__ == "operation_body" for b in bodies)
    assert [s[1] for s in store.seen if s[0] == "batch size"] == [7, 7]
    assert store.updates == [({"content": "x"}, 7, {"tag": 1})]
    # the spans are recorded once each, by the base hook
    assert len(span_exporter.get_finished_spans()) == 5


async def test_a_bound_body_runs_once_per_call_and_takes_no_arguments():
    store = Watched()
    await store.retrieve()
    body = store.seen[0][1]
    assert await body() == []
    with pytest.raises(TypeError, match="takes no arguments"):
        body(1)


def test_a_bound_body_in_a_cycle_is_collected():
    store = Watched()
    asyncio.run(store.retrieve())
    store.keep = store.seen[0][1]  # the body holds the store: a cycle
    ref = weakref.ref(store)
    del store
    gc.collect()
    assert ref() is None


class Failing(Store):
    async def _retrieve(self, filters=None, options=None, **kwargs):
        raise LookupError("gone")


@pytest.mark.parametrize("tracer_kind", ["sdk", "noop"])
async def test_results_and_errors_are_the_same_with_a_no_op_tracer(monkeypatch, span_exporter, tracer_kind):
    if tracer_kind == "noop":
        monkeypatch.setattr(tracing, "_tracer", NoOpTracer())
    store = Store()
    await store.create(Chunk(content="a"))
    assert [c.content for c in await store.retrieve()] == ["a"]
    error = LookupError("gone")

    class Raising(Store):
        async def _retrieve(self, filters=None, options=None, **kwargs):
            raise error

    with pytest.raises(LookupError) as caught:
        await Raising().retrieve()
    assert caught.value is error and caught.value.__cause__ is None and caught.value.__context__ is None
    unreadable = types.SimpleNamespace(limit=None, offset=None, include_fields=5, order_by=None, order=None)
    with pytest.raises(TypeError):
        await store.retrieve(options=unreadable)  # span attributes are read (and fail) either way
    spans = span_exporter.get_finished_spans()
    assert len(spans) == (0 if tracer_kind == "noop" else 3)


class Mixin(DataStoreCapability):
    def __init__(self, **kwargs):
        self.mixin_ran = True
        super().__init__(**kwargs)


class Vectors(BaseVectorCapability, Mixin):
    async def _create(self, chunks, **kwargs): ...
    async def _retrieve(self, query, filters=None, options=None, **kwargs): ...
    async def _retrieve_by_vector(self, vector, filters=None, options=None, **kwargs): ...
    async def _create_from_vector(self, chunk_vectors, **kwargs): ...
    async def _update(self, update_values, filters=None, batch_size=None, **kwargs): ...
    async def _delete(self, filters=None, options=None, **kwargs): ...
    async def _clear(self, **kwargs): ...
    async def ensure_index(self, *args, **kwargs): ...


def test_base_initialisers_call_the_next_class_in_the_order():
    store = Vectors(em_invoker=None, default_batch_size=3)
    assert store.mixin_ran
    assert store._default_batch_size == 3 and store.em_invoker is None
    with pytest.raises(ValueError, match="positive"):
        Vectors(em_invoker=None, default_batch_size=0)


def test_methods_carry_their_declared_types():
    sig = inspect.signature(DataStoreCapability.update)
    assert str(sig) == ("(self, update_values: 'Mapping[str, Any]', filters: 'FilterClause | QueryFilter | None' = "
                        "None, batch_size: 'int | None' = None, **kwargs: 'Any') -> 'None'")
    assert DataStoreCapability.__annotations__["_encryption"] == "EncryptionCapability | None"
    assert inspect.signature(DataStoreCapability.query_features.fget).return_annotation == "QueryFeatureSupport"


class StepOverride(Store):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.batches = []

    async def _create_with_encryption(self, chunks, **kwargs):
        self.batches.append(([c.content for c in chunks], kwargs))
        await super()._create_with_encryption(chunks, **kwargs)


class BatchOverride(Store):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.steps = []

    async def _run_batched(self, items, batch_size, per_batch_fn):
        self.steps.append(per_batch_fn)
        await super()._run_batched(items, batch_size, per_batch_fn)


@pytest.mark.parametrize("batch_size, expected", [(None, [["a", "b", "c"]]), (2, [["a", "b"], ["c"]])])
async def test_create_batches_through_an_overridden_step(batch_size, expected):
    store = StepOverride()
    await store.create([Chunk(content=t) for t in "abc"], batch_size=batch_size, tag="t")
    assert store.batches == [(b, {"tag": "t"}) for b in expected]
    assert sorted(c.content for c in store.rows.values()) == ["a", "b", "c"]


async def test_an_overridden_batch_loop_gets_a_one_argument_step():
    store = BatchOverride()
    await store.create([Chunk(content=t) for t in "abc"], batch_size=2)
    (step,) = store.steps
    assert type(step).__name__ == "operation_body"
    assert len(store.rows) == 3
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        step()


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), (-1, ValueError), ("2", TypeError)])
async def test_create_refuses_a_bad_batch_size_before_any_batch(batch_size, error):
    store = StepOverride()
    with pytest.raises(error):
        await store.create([Chunk(content="a")], batch_size=batch_size)
    assert store.batches == []
