"""Vector capability creation and update re-embedding: batched embedding of
chunk content, the embedder-output checks, creation from given vectors, field
encryption around the hook, and the refreshed vector of an update."""

import os

import pytest
from opentelemetry.trace import StatusCode

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.core.capabilities.vector_capability import BaseVectorCapability
from vorn_datastore.core.filters import FilterClause, FilterOperator
from vorn_datastore.core.filters.schema import QueryFeatureSupport
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.observability.tracing import SpanAttributes

V = BaseVectorCapability
SINGLE_HINT = (
    " Ensure the embedder returns either a single vector [0.1, 0.2, ...] or a single-element list [[0.1, 0.2, ...]]."
)


class Memory(BaseVectorCapability):
    def __init__(self, em_invoker, fail_on_batch=None, **kwargs):
        super().__init__(em_invoker, **kwargs)
        self.batches = []
        self.updates = []
        self.fail_on_batch = fail_on_batch

    async def _create_from_vector(self, chunk_vectors, **kwargs):
        if len(self.batches) + 1 == self.fail_on_batch:
            raise RuntimeError("engine down")
        self.batches.append((chunk_vectors, kwargs))

    async def _retrieve_by_vector(self, vector, filters=None, options=None, **kwargs):
        return []

    async def ensure_index(self, **kwargs): ...

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        self.updates.append((update_values, filters, batch_size))

    async def _delete(self, filters=None, options=None, **kwargs): ...
    async def _clear(self, **kwargs): ...


class Fixed:
    """An invoker that returns one given output and records its arguments."""

    def __init__(self, output):
        self.output = output
        self.calls = []

    async def invoke(self, texts):
        self.calls.append(texts)
        return self.output


@pytest.fixture(scope="module")
def encryptor():
    return AESGCMEncryptor(os.urandom(32))


def chunks(n):
    return [Chunk(id=str(i), content=f"text {i}") for i in range(n)]


# --- the checks -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values,expected",
    [([0.1, 2], True), ([1, True, 0.5], True), ([], False), ((0.1,), False), ([0.1, "x"], False), ("ab", False)],
)
def test_is_numeric_vector(values, expected):
    assert V._is_numeric_vector(values) is expected


@pytest.mark.parametrize("output", [[0.1, 0.2], [[0.1, 0.2]]])
def test_one_chunk_accepts_bare_or_wrapped_vector(output):
    assert V._normalize_invoker_vectors(output, 1) == [[0.1, 0.2]]


def test_multi_chunk_keeps_the_vector_objects():
    a, b = [0.1], [0.2]
    got = V._normalize_invoker_vectors([a, b], 2)
    assert got[0] is a and got[1] is b
    assert V._normalize_invoker_vectors(object(), 0) == []


@pytest.mark.parametrize(
    "output,count,message",
    [
        ([], 1, "Expected 1 vector for a single chunk, but got empty list." + SINGLE_HINT),
        ([[0.1], [0.2]], 1, "Expected 1 vector for a single chunk, but got 2 vectors." + SINGLE_HINT),
        ([[]], 1, "Expected 1 vector for a single chunk, but got 1 vectors." + SINGLE_HINT),
        ([["x"]], 1, "Expected 1 vector for a single chunk, but got 1 vectors." + SINGLE_HINT),
        (
            ["a", "b"],
            1,
            "Expected a numeric vector [0.1, 0.2, ...] or list of vectors for 1 chunk, but got invalid structure: str.",
        ),
        ([0.1, 0.2], 2, "Expected 2 vectors, got one numeric vector. Ensure batched embeddings return one vector per chunk."),
        (
            [[0.1], (0.2,)],
            2,
            "Expected 2 numeric vectors, got invalid vector element tuple. "
            "Ensure batched embeddings return one numeric vector per chunk.",
        ),
        ([[0.1], [0.2], [0.3]], 2, "Expected 2 vectors, got 3."),
        ([], 2, "Expected 2 vectors, got 0."),
        (([0.1], [0.2]), 2, "Expected list of 2 vectors, got tuple."),
    ],
)
def test_bad_embedder_output(output, count, message):
    with pytest.raises(ValueError) as info:
        V._normalize_invoker_vectors(output, count)
    assert str(info.value) == message


# --- create ------------------------------------------------------------------------------


async def test_create_embeds_each_batch_once(span_exporter):
    invoker = FakeEMInvoker()
    cap = Memory(invoker)
    data = chunks(5)
    assert await cap.create(data, batch_size=2, tag="t") is None
    assert invoker.calls == [["text 0", "text 1"], ["text 2", "text 3"], ["text 4"]]
    pairs = [p for batch, _ in cap.batches for p in batch]
    assert [c for c, _ in pairs] == data and all(c is d for (c, _), d in zip(pairs, data))
    assert [v for _, v in pairs] == [invoker.embed(c.content) for c in data]
    assert all(kwargs == {"tag": "t"} for _, kwargs in cap.batches)
    [span] = span_exporter.get_finished_spans()
    assert span.name == "vorn.datastore.vector.create"
    assert span.attributes[SpanAttributes.INPUT_COUNT] == 5 and span.attributes[SpanAttributes.BATCH_SIZE] == 2


async def test_create_single_chunk_and_empty_input(span_exporter):
    invoker = Fixed([0.5, 0.25])
    cap = Memory(invoker)
    one = Chunk(id="a", content="seven")
    await cap.create(one)
    assert invoker.calls == [["seven"]]
    assert cap.batches[0][0] == [(one, [0.5, 0.25])]
    span_exporter.clear()
    await cap.create([], batch_size=0)
    assert span_exporter.get_finished_spans() == () and len(invoker.calls) == 1


async def test_create_bad_output_fails_before_the_hook(span_exporter):
    cap = Memory(Fixed([0.1, 0.2]))
    with pytest.raises(ValueError, match="got one numeric vector"):
        await cap.create(chunks(2))
    assert cap.batches == []
    assert span_exporter.get_finished_spans()[0].status.status_code == StatusCode.ERROR


async def test_create_embedding_failure_is_not_wrapped():
    cap = Memory(FakeEMInvoker(fail_times=1, error=ConnectionError))
    with pytest.raises(ConnectionError):
        await cap.create(chunks(1))
    assert cap.batches == []


async def test_encrypted_create_embeds_plaintext_and_stores_ciphertext(encryptor):
    invoker = FakeEMInvoker()
    enc = EncryptionCapability(encryptor, {"content"})
    cap = Memory(invoker, encryption=enc)
    data = chunks(3)
    await cap.create(data, batch_size=2)
    assert invoker.calls == [["text 0", "text 1"], ["text 2"]]
    pairs = [p for batch, _ in cap.batches for p in batch]
    assert [c.id for c, _ in pairs] == ["0", "1", "2"]
    assert all(c.content != d.content for (c, _), d in zip(pairs, data))
    assert [encryptor.decrypt(c.content) for c, _ in pairs] == [d.content for d in data]
    assert [list(v) for _, v in pairs] == [list(invoker.embed(d.content)) for d in data]
    assert [d.content for d in data] == ["text 0", "text 1", "text 2"]


@pytest.mark.parametrize("output", [[0.1, 0.2, 0.3], [[0.1, 0.2, 0.3]]])
@pytest.mark.parametrize("fields", [{"content"}, set()])
async def test_one_chunk_output_in_either_shape_with_encryption_on_or_off(encryptor, output, fields):
    cap = Memory(Fixed(output), encryption=EncryptionCapability(encryptor, fields))
    await cap.create(chunks(1))
    [(chunk, vector)] = cap.batches[0][0]
    assert vector == [0.1, 0.2, 0.3]
    assert (chunk.content != "text 0") is bool(fields)


@pytest.mark.parametrize(
    "output,count,message",
    [
        ([], 1, "Expected 1 vector for a single chunk, but got empty list." + SINGLE_HINT),
        ([[0.1], [0.2]], 1, "Expected 1 vector for a single chunk, but got 2 vectors." + SINGLE_HINT),
        ([0.1, 0.2], 2, "Expected 2 vectors, got one numeric vector. Ensure batched embeddings return one vector "
                        "per chunk."),
        ([[0.1], [0.2], [0.3]], 2, "Expected 2 vectors, got 3."),
        (None, 2, "Expected list of 2 vectors, got NoneType."),
    ],
)
async def test_encrypted_create_checks_the_output_before_encrypting(encryptor, output, count, message):
    class Counting(AESGCMEncryptor):
        calls = 0

        def encrypt(self, plaintext):
            Counting.calls += 1
            return super().encrypt(plaintext)

    cap = Memory(Fixed(output), encryption=EncryptionCapability(Counting(os.urandom(32)), {"content"}))
    with pytest.raises(ValueError) as info:
        await cap.create(chunks(count))
    assert str(info.value) == message
    assert cap.batches == [] and Counting.calls == 0


async def test_create_from_vector_batches_the_callers_pairs(span_exporter):
    invoker = FakeEMInvoker()
    cap = Memory(invoker)
    pairs = [(c, "not checked") for c in chunks(3)]
    await cap.create_from_vector(pairs, batch_size=2, tag=1)
    assert [b for b, _ in cap.batches] == [pairs[:2], pairs[2:]]
    assert cap.batches[0][0][0] is pairs[0] and invoker.calls == []
    [span] = span_exporter.get_finished_spans()
    assert span.name == "vorn.datastore.vector.create_from_vector"
    assert span.attributes[SpanAttributes.INPUT_COUNT] == 3
    span_exporter.clear()
    for empty in (None, []):
        assert await cap.create_from_vector(empty) is None
    assert span_exporter.get_finished_spans() == ()


async def test_create_from_vector_encrypts_chunks_only(encryptor):
    cap = Memory(FakeEMInvoker(), encryption=EncryptionCapability(encryptor, {"content"}))
    vector = [0.3, 0.4]
    await cap.create_from_vector([(Chunk(id="a", content="plain"), vector)])
    [(chunk, got)] = cap.batches[0][0]
    assert encryptor.decrypt(chunk.content) == "plain" and got is vector
    with pytest.raises(ValueError):
        await cap.create_from_vector([(Chunk(id="b", content="x"),)])


async def test_failing_batch_stops_the_rest():
    cap = Memory(FakeEMInvoker(), fail_on_batch=2)
    with pytest.raises(RuntimeError, match="engine down"):
        await cap.create(chunks(3), batch_size=1)
    assert len(cap.batches) == 1


# --- update re-embedding -------------------------------------------------------------------

CLAUSE = FilterClause(key="k", value=1, operator=FilterOperator.EQ)


@pytest.mark.parametrize(
    "values,embedded",
    [
        ({"content": "new text"}, ["new text"]),
        ({"content": "new", "vector": [9.0]}, []),
        ({"content": "new", "vector": None}, []),
        ({"metadata": {"a": 1}}, []),
        ({"content": "   "}, []),
        ({"content": ""}, []),
        ({"content": None}, []),
    ],
)
async def test_update_refreshes_the_vector_of_new_content(values, embedded):
    invoker = FakeEMInvoker()
    cap = Memory(invoker)
    original = dict(values)
    await cap.update(values, CLAUSE)
    assert invoker.calls == embedded and values == original
    [(sent, filters, batch_size)] = cap.updates
    assert sent is not values and filters is CLAUSE and batch_size == 100
    expected = dict(values)
    if embedded:
        expected["vector"] = invoker.embed(embedded[0])
    assert sent == expected and list(sent) == list(expected)


@pytest.mark.parametrize("output", [[0.5, 0.5], [[0.5, 0.5]]])
async def test_update_accepts_bare_or_wrapped_vector(output):
    cap = Memory(Fixed(output))
    await cap.update({"content": "x"}, CLAUSE)
    assert cap.updates[0][0]["vector"] == [0.5, 0.5]


async def test_update_with_two_vectors_fails_before_the_hook():
    cap = Memory(Fixed([[0.1], [0.2]]))
    with pytest.raises(ValueError, match="got 2 vectors"):
        await cap.update({"content": "x"}, CLAUSE)
    assert cap.updates == []


async def test_encrypted_update_embeds_the_plaintext(encryptor):
    invoker = FakeEMInvoker()
    cap = Memory(invoker, encryption=EncryptionCapability(encryptor, {"content"}))
    await cap.update({"content": "secret text"}, CLAUSE)
    assert invoker.calls == ["secret text"]
    sent = cap.updates[0][0]
    assert encryptor.decrypt(sent["content"]) == "secret text"
    assert sent["vector"] == invoker.embed("secret text")


async def test_metadata_only_encryption_embeds_content_as_is(encryptor):
    invoker = FakeEMInvoker()
    cap = Memory(invoker, encryption=EncryptionCapability(encryptor, {"metadata.secret"}))
    await cap.update({"content": 12}, CLAUSE)
    assert invoker.calls == ["12"]


async def test_update_order_of_failures():
    invoker = FakeEMInvoker()
    cap = Memory(invoker)
    with pytest.raises(ValueError, match="Invalid batch_size=0"):
        await cap.update({"content": "x"}, CLAUSE, batch_size=0)
    assert invoker.calls == ["x"] and cap.updates == []

    class EqOnly(Memory):
        _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ}, query_options=set())

    cap = EqOnly(invoker)
    with pytest.raises(ValueError, match="update"):
        await cap.update({"content": "y"}, FilterClause(key="k", value=1, operator=FilterOperator.GT))
    assert invoker.calls == ["x"]
