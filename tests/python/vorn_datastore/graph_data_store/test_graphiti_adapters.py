"""The embedding and language-model adapters presented to the knowledge-graph
engine, over deterministic fake invokers."""

import logging
import os

import pytest

os.environ.setdefault("GRAPHITI_TELEMETRY_ENABLED", "false")

from graphiti_core.embedder import EmbedderClient  # noqa: E402
from graphiti_core.llm_client import LLMClient  # noqa: E402
from graphiti_core.llm_client.config import ModelSize  # noqa: E402
from graphiti_core.prompts.models import Message as EngineMessage  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from fake_invokers import FakeEMInvoker, FakeLMInvoker  # noqa: E402
from vorn_datastore.graph_data_store.utils.graphiti_em_invoker_adapter import GraphitiEMInvokerAdapter  # noqa: E402
from vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter import GraphitiLMInvokerAdapter  # noqa: E402
from vorn_inference.schema import LMOutput, Message  # noqa: E402

LOGGER = "vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter"


class Answer(BaseModel):
    summary: str = "none yet"
    count: int = 0


class Other(BaseModel):
    label: str = "x"


class Required(BaseModel):
    needed: str


class Fixed:
    """An embedding invoker answering every call with `answer`."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    async def invoke(self, texts):
        self.calls.append(texts)
        return self.answer


# --- embeddings ---


@pytest.mark.parametrize(
    "given, sent",
    [("one text", ["one text"]), (["a", "b", "c"], ["a b c"]), ([], [""]), (["only"], ["only"])],
)
async def test_create_sends_one_text_and_returns_the_first_vector(given, sent):
    invoker = Fixed([[1.0, 2.0], [3.0, 4.0]])
    adapter = GraphitiEMInvokerAdapter(invoker)
    assert isinstance(adapter, EmbedderClient)
    assert await adapter.create(given) == [1.0, 2.0]
    assert invoker.calls == [sent]


@pytest.mark.parametrize("given, type_name", [(("a", "b"), "tuple"), (["a", 1], "list"), (None, "NoneType"), (3, "int")])
async def test_unsupported_input_names_its_type_before_any_call(given, type_name):
    invoker = Fixed([[1.0]])
    adapter = GraphitiEMInvokerAdapter(invoker)
    message = f"^Unsupported input type: {type_name}. Only str and list\\[str\\] are supported.$"
    with pytest.raises(ValueError, match=message):
        await adapter.create(given)
    with pytest.raises(ValueError, match=message):
        await adapter.create_batch(["fine", given])
    assert invoker.calls == []


@pytest.mark.parametrize("empty", [[], None])
async def test_create_refuses_an_empty_answer(empty):
    with pytest.raises(RuntimeError, match=r"^EM invoker returned empty embeddings list for input\.$"):
        await GraphitiEMInvokerAdapter(Fixed(empty)).create("text")


async def test_create_batch_and_create_embeddings_shapes():
    fake = FakeEMInvoker(dimension=4)
    adapter = GraphitiEMInvokerAdapter(fake)
    vectors = await adapter.create_batch(["a", ["b", "c"]])
    assert fake.calls == [["a", "b c"]] and vectors == [fake.embed("a"), fake.embed("b c")]
    fixed = Fixed("whatever")
    assert await GraphitiEMInvokerAdapter(fixed).create_batch([]) == "whatever" and fixed.calls == [[]]
    texts = ("x", "y")
    await GraphitiEMInvokerAdapter(fixed).create_embeddings(texts)
    assert fixed.calls[-1] is texts
    assert adapter.set_tracer(object()) is None
    assert await adapter.create("a") == fake.embed("a")


# --- language model ---


async def test_roles_reach_the_invoker_in_order():
    fake = FakeLMInvoker("hello")
    adapter = GraphitiLMInvokerAdapter(fake)
    assert isinstance(adapter, LLMClient)
    messages = [EngineMessage(role=r, content=f"{r} text") for r in ("system", "user", "assistant")]
    answer = await adapter._generate_response(messages, max_tokens=10, model_size=ModelSize.small)
    assert answer == {"content": "hello"}
    assert fake.calls == [[Message.system("system text"), Message.user("user text"), Message.assistant("assistant text")]]
    assert fake.schemas == []


@pytest.mark.parametrize("role", ["tool", "System", "developer"])
async def test_other_roles_are_a_key_error_before_any_copy(role):
    fake = FakeLMInvoker()
    adapter = GraphitiLMInvokerAdapter(fake)
    with pytest.raises(KeyError) as caught:
        await adapter._generate_response([EngineMessage(role=role, content="x")], Answer)
    assert caught.value.args == (role,)
    assert adapter._invoker_pool == {} and fake.calls == []


async def test_one_deep_copy_per_response_model():
    fake = FakeLMInvoker()
    adapter = GraphitiLMInvokerAdapter(fake)
    user = [EngineMessage(role="user", content="q")]
    await adapter._generate_response(user, Answer)
    await adapter._generate_response(user, Answer)
    await adapter.generate("q", Answer)
    await adapter._generate_response(user, Other)
    await adapter._generate_response(user)
    assert fake.schemas == [Answer, Other]
    assert set(adapter._invoker_pool) == {Answer, Other}
    assert adapter._get_or_create_invoker() is fake and fake.response_schema is None
    assert adapter._invoker_pool[Answer].response_schema is Answer


class Structured:
    """A language-model invoker answering with a fixed record."""

    def __init__(self, answer):
        self.answer = answer
        self.response_schema = None

    def __deepcopy__(self, memo):
        return Structured(self.answer)  # the copy answers with the same record

    def set_response_schema(self, schema):
        self.response_schema = schema

    async def invoke(self, messages):
        return self.answer


async def test_structured_output_is_dumped_or_returned():
    record = Answer(summary="s", count=2)
    adapter = GraphitiLMInvokerAdapter(Structured(LMOutput(text="t", structured_output=record)))
    assert await adapter._generate_response([EngineMessage(role="user", content="q")], Answer) == {"summary": "s",
                                                                                                    "count": 2}
    assert await adapter.generate("q", Answer) is record
    plain = GraphitiLMInvokerAdapter(Structured("plain text"))
    assert await plain._generate_response([EngineMessage(role="user", content="q")]) == {"content": "plain text"}


async def test_missing_structured_output_gives_defaults_and_a_warning(caplog):
    adapter = GraphitiLMInvokerAdapter(FakeLMInvoker(structured=False))
    user = [EngineMessage(role="user", content="q")]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await adapter._generate_response(user, Answer) == {"summary": "none yet", "count": 0}
        assert await adapter.generate("q", Answer) == Answer()
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warnings == ["No structured output for Answer", "No structured output received for Answer"]


async def test_empty_record_of_a_model_that_cannot_be_built(caplog):
    class Broken(BaseModel):
        @classmethod
        def model_construct(cls, *args, **kwargs):
            raise ValueError("cannot")

    adapter = GraphitiLMInvokerAdapter(FakeLMInvoker(structured=False))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert adapter._get_empty_model_dict(Broken) == {}
    assert "Failed to construct empty dict for Broken" in [r.getMessage() for r in caplog.records]
    with pytest.raises(Exception) as caught:  # pydantic's validation error: the field has no default
        await adapter.generate("q", Required)
    assert "needed" in str(caught.value)


async def test_copy_failure_leaves_no_pool_entry():
    class Uncopyable(FakeLMInvoker):
        def __deepcopy__(self, memo):
            raise RuntimeError("no copy")

    adapter = GraphitiLMInvokerAdapter(Uncopyable())
    with pytest.raises(RuntimeError, match="no copy"):
        await adapter.generate("q", Answer)
    assert adapter._invoker_pool == {}
    assert adapter.set_tracer("t") is None
