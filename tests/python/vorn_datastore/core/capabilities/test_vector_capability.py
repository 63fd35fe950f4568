"""The vector capability base: construction, the invoker, text retrieval through
the default query embedding (with its retries and coded failure), retrieval by
vector and their spans, through a small back end written in Python and the
deterministic fake invoker."""

import asyncio

import pytest
from opentelemetry.trace import StatusCode

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import vector_capability
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.vector_capability import BaseVectorCapability
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.core.filters.schema import QueryFeatureSupport
from vorn_datastore.exceptions import EmbeddingInvocationError
from vorn_datastore.observability.tracing import SpanAttributes, SpanEvents

PREFIX = "Embedding invocation failed after retries: "


class Memory(BaseVectorCapability):
    """Returns `result` from the search hook and records every hook call."""

    def __init__(self, em_invoker, result=None, **kwargs):
        super().__init__(em_invoker, **kwargs)
        self.calls = []
        self.result = result if result is not None else []

    async def _create_from_vector(self, chunk_vectors, **kwargs): ...

    async def _retrieve_by_vector(self, vector, filters=None, options=None, **kwargs):
        self.calls.append((vector, filters, options, kwargs))
        return self.result

    async def ensure_index(self, **kwargs): ...
    async def _update(self, update_values, filters=None, batch_size=None, **kwargs): ...
    async def _delete(self, filters=None, options=None, **kwargs): ...
    async def _clear(self, **kwargs): ...


class EqOnly(Memory):
    _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ}, query_options=set())


class Lower:
    """Stands in for an encryption capability: lower-cases content on decryption."""

    is_enabled = True

    def decrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.lower(), metadata=c.metadata) for c in chunks]


@pytest.fixture
def sleeps(monkeypatch):
    """Records the retry waits instead of sleeping."""
    waits = []

    async def fake_sleep(delay):
        waits.append(delay)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return waits


def only_span(exporter):
    spans = exporter.get_finished_spans()
    assert len(spans) == 1
    return spans[0]


def test_module_constants_and_class_shape():
    assert vector_capability.DEFAULT_RETRY_MAX_RETRIES == 3
    assert vector_capability.DEFAULT_RETRY_BASE_DELAY == 0.5
    assert vector_capability.DEFAULT_RETRY_MAX_DELAY == 5.0
    assert vector_capability.DEFAULT_RETRY_EXCEPTIONS == (TimeoutError, ConnectionError, RuntimeError)
    assert BaseVectorCapability.__bases__ == (DataStoreCapability,)
    assert BaseVectorCapability._observability_capability == "vector"


def test_construction_keeps_invoker_and_base_state():
    invoker = FakeEMInvoker()
    enc = Lower()
    cap = Memory(invoker, encryption=enc, default_batch_size=4)
    assert cap.em_invoker is invoker and cap._em_invoker is invoker
    assert cap._encryption is enc and cap._default_batch_size == 4
    assert Memory(None).em_invoker is None  # not examined
    with pytest.raises(ValueError, match=r"^Default batch size must be a positive integer\.$"):
        Memory(invoker, default_batch_size=0)
    with pytest.raises(AttributeError):
        cap.em_invoker = invoker


@pytest.mark.parametrize("missing", ["_create_from_vector", "_retrieve_by_vector", "ensure_index", "_clear"])
def test_every_abstract_operation_is_required(missing):
    namespace = {
        name: getattr(Memory, name)
        for name in ("_create_from_vector", "_retrieve_by_vector", "ensure_index", "_update", "_delete", "_clear")
        if name != missing
    }
    cls = type("Partial", (BaseVectorCapability,), namespace)
    with pytest.raises(TypeError):
        cls(FakeEMInvoker())


@pytest.mark.parametrize(
    "hook,args", [("_create_from_vector", ([],)), ("_retrieve_by_vector", ([1.0],)), ("ensure_index", ())]
)
async def test_base_hook_bodies_raise_not_implemented_without_message(hook, args):
    with pytest.raises(NotImplementedError) as info:
        await getattr(BaseVectorCapability, hook)(Memory(FakeEMInvoker()), *args)
    assert info.value.args == ()


async def test_text_retrieval_embeds_the_query_and_searches(span_exporter):
    invoker = FakeEMInvoker()
    result = [Chunk(id="1", content="a")]
    cap = Memory(invoker, result=result)
    clause = FilterClause(key="k", value=1, operator=FilterOperator.EQ)
    options = QueryOptions(limit=2)
    assert await cap.retrieve("hello", clause, options, region="eu") is result
    assert await cap.retrieve("") is result
    assert invoker.calls == ["hello", ""]
    assert cap.calls == [
        (invoker.embed("hello"), clause, options, {"region": "eu"}),
        (invoker.embed(""), None, None, {}),
    ]
    spans = span_exporter.get_finished_spans()
    assert [s.name for s in spans] == ["vorn.datastore.vector.retrieve"] * 2
    assert spans[0].attributes[SpanAttributes.OPTIONS_LIMIT] == 2
    assert spans[0].attributes[SpanAttributes.RESULT_COUNT] == 1


SINGLE_HINT = (
    " Ensure the embedder returns either a single vector [0.1, 0.2, ...] or a single-element list [[0.1, 0.2, ...]]."
)


class Fixed:
    def __init__(self, value):
        self.value = value

    async def invoke(self, text):
        return self.value


@pytest.mark.parametrize("output", [[1.0, 2.0], [[1.0, 2.0]]])
async def test_query_output_of_one_vector_in_either_shape_reaches_the_hook(output):
    invoker = Fixed(output)
    cap = Memory(invoker)
    await cap.retrieve("q")
    assert cap.calls[0][0] == [1.0, 2.0]
    assert cap.calls[0][0] is (output if len(output) == 2 else output[0])


@pytest.mark.parametrize(
    "output,message",
    [
        ([], "Expected 1 vector for a single chunk, but got empty list." + SINGLE_HINT),
        ([[1.0], [2.0]], "Expected 1 vector for a single chunk, but got 2 vectors." + SINGLE_HINT),
        ("text", "Expected list of 1 vectors, got str."),
    ],
)
async def test_query_output_that_is_not_one_vector_is_refused(span_exporter, output, message):
    cap = Memory(Fixed(output))
    with pytest.raises(ValueError) as info:
        await cap.retrieve("q")
    assert str(info.value) == message and not isinstance(info.value, EmbeddingInvocationError)
    assert cap.calls == []
    assert only_span(span_exporter).status.status_code == StatusCode.ERROR


async def test_retrieval_by_vector_makes_no_embedding(span_exporter):
    invoker = FakeEMInvoker()
    cap = Memory(invoker, result=[Chunk(id="1", content="SECRET")], encryption=Lower())
    vector = [0.1, 0.2]
    got = await cap.retrieve_by_vector(vector, tag=1)
    assert cap.calls == [(vector, None, None, {"tag": 1})]
    assert [c.content for c in got] == ["secret"]
    assert invoker.calls == []
    span = only_span(span_exporter)
    assert span.name == "vorn.datastore.vector.retrieve_by_vector"
    assert span.status.status_code == StatusCode.OK


@pytest.mark.parametrize("operation,arg", [("retrieve", "q"), ("retrieve_by_vector", [1.0])])
async def test_unsupported_filter_fails_before_embedding(span_exporter, operation, arg):
    invoker = FakeEMInvoker()
    cap = EqOnly(invoker)
    with pytest.raises(ValueError, match=operation):
        await getattr(cap, operation)(arg, filters=FilterClause(key="k", value=1, operator=FilterOperator.GT))
    assert invoker.calls == [] and cap.calls == []
    assert only_span(span_exporter).status.status_code == StatusCode.ERROR


async def test_overridden_retrieve_is_still_checked_and_decrypted():
    class Own(Memory):
        async def _retrieve(self, query, filters=None, options=None, **kwargs):
            return [Chunk(id="1", content=query.upper())]

    invoker = FakeEMInvoker()
    got = await Own(invoker, encryption=Lower()).retrieve("Word")
    assert [c.content for c in got] == ["word"] and invoker.calls == []


# --- query embedding with retry ---------------------------------------------------------


async def test_transient_failure_is_retried(sleeps):
    invoker = FakeEMInvoker(fail_times=1, error=ConnectionError)
    cap = Memory(invoker)
    await cap.retrieve("q")
    assert invoker.calls == ["q", "q"]
    assert len(sleeps) == 1 and 0 < sleeps[0] <= 5.0
    assert cap.calls[0][0] == invoker.embed("q")


async def test_first_success_makes_no_wait(sleeps):
    invoker = FakeEMInvoker()
    assert await Memory(invoker)._invoke_with_retry(lambda: invoker.invoke("x")) == invoker.embed("x")
    assert sleeps == [] and invoker.calls == ["x"]


@pytest.mark.parametrize(
    "error,attempts",
    [(TimeoutError, 4), (ConnectionError, 4), (ValueError, 1)],
)
async def test_persistent_failure_becomes_embedding_invocation_error(span_exporter, sleeps, error, attempts):
    invoker = FakeEMInvoker(fail_times=10, error=error)
    cap = Memory(invoker)
    with pytest.raises(EmbeddingInvocationError) as info:
        await cap.retrieve("q")
    assert len(invoker.calls) == attempts and len(sleeps) == attempts - 1
    assert all(delay <= 5.0 for delay in sleeps)
    raised = info.value
    assert isinstance(raised.__cause__, error)
    assert str(raised.__cause__) == "fake embedding failure"
    assert raised.message == PREFIX + "fake embedding failure"
    assert dict(raised.debug_info) == {
        "class_name": "EmbeddingInvocationError",
        "error_type": error.__name__,
        "original_message": "fake embedding failure",
    }
    assert list(raised.debug_info) == ["class_name", "error_type", "original_message"]
    assert cap.calls == []
    span = only_span(span_exporter)
    assert span.status.description == "EmbeddingInvocationError"
    assert span.events[0].name == SpanEvents.ERROR


async def test_empty_error_text_and_missing_invoker(sleeps):
    async def fail():
        raise ValueError()

    with pytest.raises(EmbeddingInvocationError) as info:
        await Memory(None)._invoke_with_retry(fail)
    assert info.value.message == PREFIX and info.value.debug_info["original_message"] == ""
    with pytest.raises(EmbeddingInvocationError) as info:
        await Memory(None).retrieve("q")
    assert isinstance(info.value.__cause__, AttributeError)


async def test_embedding_invocation_error_inside_is_retried_and_chained(sleeps):
    inner = EmbeddingInvocationError("inner")
    calls = []

    async def fail():
        calls.append(1)
        raise inner

    with pytest.raises(EmbeddingInvocationError) as info:
        await Memory(None)._invoke_with_retry(fail)
    assert len(calls) == 4 and info.value is not inner and info.value.__cause__ is inner


async def test_cancellation_is_not_wrapped():
    started = asyncio.Event()

    class Slow:
        async def invoke(self, text):
            started.set()
            await asyncio.Event().wait()

    task = asyncio.ensure_future(Memory(Slow()).retrieve("q"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
