"""BaseEMInvoker, Vector and ModelId, and the deterministic fake invoker built on them."""

import inspect
import math

import pydantic
import pytest

from fake_invokers import FakeEMInvoker
from vorn_inference import em_invoker, schema
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId, Vector
from vorn_inference.schema.model_id import ModelId as ModelIdFromModule


def test_exports():
    assert em_invoker.__all__ == ["BaseEMInvoker", "HashingEMInvoker"] and em_invoker.BaseEMInvoker is BaseEMInvoker
    assert schema.__all__ == ["ModelId", "Vector", "Message", "LMOutput", "MessageRole"] and ModelIdFromModule is ModelId
    assert BaseEMInvoker.__module__ == "vorn_inference.em_invoker.em_invoker"


def test_base_is_abstract_over_invoke():
    assert inspect.isabstract(BaseEMInvoker)
    with pytest.raises(TypeError, match="invoke"):
        BaseEMInvoker()

    class Incomplete(BaseEMInvoker):
        pass

    with pytest.raises(TypeError, match="invoke"):
        Incomplete()


async def test_invoke_is_an_abstract_coroutine_hook_with_typed_forms():
    class Delegating(BaseEMInvoker):
        async def invoke(self, text_or_texts):
            return await super().invoke(text_or_texts)

    pending = Delegating().invoke("x")  # the base hook is a coroutine: it raises when awaited
    with pytest.raises(TypeError, match=r"^BaseEMInvoker.invoke is abstract and must be implemented by a subclass"):
        await pending
    forms = [(str(s.parameters["text_or_texts"].annotation), s.return_annotation)
             for s in BaseEMInvoker.invoke.__overloads__]
    assert forms == [("str", "Vector"), ("list[str]", "list[Vector]")]


def test_model_identity():
    model_id = ModelId(provider="acme", name="embed-small")
    assert model_id.to_string() == "acme/embed-small"
    invoker = FakeEMInvoker(4)
    assert (invoker.model_id.to_string(), invoker.model_name) == ("fake/fake-4", "fake-4")

    class Anonymous(BaseEMInvoker):
        def __init__(self):  # does not call the base initialiser
            pass

        async def invoke(self, text_or_texts):
            return []

    assert Anonymous().model_id is None and Anonymous().model_name is None
    with pytest.raises(pydantic.ValidationError):
        ModelId(provider="acme")
    with pytest.raises(pydantic.ValidationError):
        model_id.name = "other"  # identifiers are immutable


def test_vector_converts_a_sequence():
    assert Vector((1.0, 2.5)) == [1.0, 2.5]
    assert type(Vector(x for x in [0.5])) is list


def test_model_id_and_invoker_as_record_fields():
    class Config(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(arbitrary_types_allowed=True)
        model_id: str | ModelId
        invoker: BaseEMInvoker | None = None

    fake = FakeEMInvoker()
    assert Config(model_id="acme/x", invoker=fake).invoker is fake
    assert Config(model_id={"provider": "a", "name": "b"}).model_id == ModelId(provider="a", name="b")
    with pytest.raises(pydantic.ValidationError):
        Config(model_id="x", invoker=object())


async def test_fake_invoker_shapes_and_determinism():
    fake = FakeEMInvoker(dimension=40, vectors={"pinned": [1.0] + [0.0] * 39})
    one = await fake.invoke("hello")
    many = await fake.invoke(["hello", "world", "pinned"])
    assert len(one) == 40 and math.isclose(math.fsum(v * v for v in one), 1.0)
    assert many[0] == one and many[1] != one and many[2][0] == 1.0
    assert await fake.invoke([]) == []
    assert fake.calls == ["hello", ["hello", "world", "pinned"], []]


async def test_fake_invoker_fails_first_calls():
    fake = FakeEMInvoker(fail_times=1, error=TimeoutError)
    with pytest.raises(TimeoutError):
        await fake.invoke("a")
    assert len(await fake.invoke("a")) == 8


async def test_hashing_embedder_is_deterministic_unit_length_and_word_based():
    import math

    from vorn_inference.em_invoker import HashingEMInvoker

    embedder = HashingEMInvoker(64)
    assert embedder.model_id.to_string() == "local/hashing-64"
    one = await embedder.invoke("Vector search, nearest embeddings")
    again, other, empty = await embedder.invoke(["vector SEARCH nearest embeddings", "cooking pasta tonight", "!!"])
    assert len(one) == 64 and math.isclose(sum(x * x for x in one), 1.0)
    assert one == again  # case and punctuation do not matter
    assert empty == [0.0] * 64
    assert sum(a * b for a, b in zip(one, other)) < 0.5
    with pytest.raises(ValueError):
        HashingEMInvoker(0)
    with pytest.raises(TypeError):
        await embedder.invoke(3)
