"""The LlamaIndex model adapters with recording fake invokers: what reaches the
invoker, what comes back, the refusals, and the synchronous bridge outside and
inside a running loop (the latter in a fresh interpreter, since making a loop
re-entrant changes asyncio for the whole process)."""

import os
import subprocess
import sys
import textwrap

import pytest


from llama_index.core.base.embeddings.base import BaseEmbedding  # noqa: E402
from llama_index.core.base.llms.types import ChatMessage, ChatResponse  # noqa: E402
from llama_index.core.base.llms.types import MessageRole as FrameworkRole  # noqa: E402
from llama_index.core.constants import DEFAULT_EMBED_BATCH_SIZE  # noqa: E402
from llama_index.core.llms import LLM  # noqa: E402
from pydantic import BaseModel, ValidationError  # noqa: E402

from vorn_datastore.graph_data_store.utils import llama_index_lm_invoker_adapter as lm_module  # noqa: E402
from vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter import (  # noqa: E402
    LlamaIndexEMInvokerAdapter,
)
from vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter import (  # noqa: E402
    ROLE_MAPPING,
    LlamaIndexLMInvokerAdapter,
)
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker  # noqa: E402
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker  # noqa: E402
from vorn_inference.schema import LMOutput, MessageRole, ModelId  # noqa: E402

FAKES = textwrap.dedent(
    """
    from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
    from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
    from vorn_inference.schema import ModelId


    class RecordingEM(BaseEMInvoker):
        def __init__(self, answer=None, error=None):
            super().__init__(ModelId(provider="fake", name="fake-em"))
            self.answer, self.error, self.calls = answer, error, []

        async def invoke(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if self.error is not None:
                raise self.error
            return self.answer if self.answer is not None else [0.5, 0.25]


    class RecordingLM(BaseLMInvoker):
        def __init__(self, answer="fine", error=None):
            super().__init__(ModelId(provider="fake", name="fake-lm"))
            self.answer, self.error, self.calls = answer, error, []

        async def invoke(self, messages, **kwargs):
            self.calls.append((messages, kwargs))
            if self.error is not None:
                raise self.error
            return self.answer
    """
)
exec(FAKES)  # the same fakes serve the fresh interpreters below


class Boom(RuntimeError):
    pass


class TokenUsage(BaseModel):
    input_tokens: int = 0
    output_tokens: int = 0


# --- embedding adapter ---


def test_em_adapter_is_the_frameworks_embedding_model():
    invoker = RecordingEM()
    adapter = LlamaIndexEMInvokerAdapter(invoker)
    assert isinstance(adapter, BaseEmbedding)
    assert adapter.em_invoker is invoker and adapter.model_name == "fake-em"
    assert adapter.embed_batch_size == DEFAULT_EMBED_BATCH_SIZE
    assert LlamaIndexEMInvokerAdapter.class_name() == adapter.class_name() == "LlamaIndexEMInvokerAdapter"
    dumped = adapter.model_dump()
    assert "em_invoker" not in dumped and dumped["model_name"] == "fake-em"
    assert LlamaIndexEMInvokerAdapter(em_invoker=invoker, embed_batch_size=3).embed_batch_size == 3


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: LlamaIndexEMInvokerAdapter(RecordingEM(), model_name="other"), TypeError),
        (lambda: LlamaIndexEMInvokerAdapter(object()), AttributeError),  # no model name to copy
        (lambda: LlamaIndexEMInvokerAdapter(RecordingEM(), embed_batch_size=0), ValidationError),
    ],
    ids=["model name twice", "no invoker", "batch size refused"],
)
def test_em_adapter_construction_refusals(make, error):
    with pytest.raises(error):
        make()


async def test_em_async_hooks_hand_the_invokers_answer_back_untouched():
    answer = (1, 2, 3)  # not a list of floats: still returned as the same object
    invoker = RecordingEM(answer=answer)
    adapter = LlamaIndexEMInvokerAdapter(invoker, embed_batch_size=2)
    assert await adapter._aget_query_embedding("q") is answer
    assert await adapter._aget_text_embedding("t") is answer
    texts = ["a", "b", "c", "d", "e"]  # more than the batch size: still one call
    assert await adapter._aget_text_embeddings(texts) is answer
    assert await adapter._aget_text_embeddings([]) is answer
    assert invoker.calls == [(("q",), {}), (("t",), {}), ((texts,), {}), (([],), {})]


def test_em_sync_hooks_outside_a_loop():
    invoker = RecordingEM()
    adapter = LlamaIndexEMInvokerAdapter(invoker)
    assert adapter._get_query_embedding("q") == [0.5, 0.25]
    assert adapter._get_text_embeddings(["a", "b"]) == [0.5, 0.25]
    assert invoker.calls == [(("q",), {}), ((["a", "b"],), {})]


def test_em_sync_query_goes_through_the_text_hook_of_a_subclass():
    class Shifted(LlamaIndexEMInvokerAdapter):
        def _get_text_embedding(self, text):
            return ["shifted", text]

    assert Shifted(RecordingEM())._get_query_embedding("q") == ["shifted", "q"]


@pytest.mark.parametrize("error", [Boom("model down"), ConnectionError("refused")], ids=["runtime", "other"])
def test_em_sync_invoker_error_reaches_the_caller_after_one_call(error):
    invoker = RecordingEM(error=error)
    with pytest.raises(type(error)) as caught:
        LlamaIndexEMInvokerAdapter(invoker)._get_text_embedding("t")
    assert caught.value is error and len(invoker.calls) == 1


# --- language-model adapter ---


def test_role_mapping_covers_every_framework_role():
    assert list(ROLE_MAPPING.items()) == [
        (FrameworkRole.SYSTEM, MessageRole.SYSTEM), (FrameworkRole.DEVELOPER, MessageRole.SYSTEM),
        (FrameworkRole.USER, MessageRole.USER), (FrameworkRole.ASSISTANT, MessageRole.ASSISTANT),
        (FrameworkRole.TOOL, MessageRole.USER), (FrameworkRole.FUNCTION, MessageRole.USER),
        (FrameworkRole.CHATBOT, MessageRole.ASSISTANT), (FrameworkRole.MODEL, MessageRole.ASSISTANT),
    ]
    assert lm_module.LlamaIndexMessageRole is FrameworkRole


def test_lm_adapter_is_the_frameworks_chat_model():
    invoker = RecordingLM()
    adapter = LlamaIndexLMInvokerAdapter(invoker)
    assert isinstance(adapter, LLM) and adapter.lm_invoker is invoker
    assert LlamaIndexLMInvokerAdapter.class_name() == adapter.class_name() == "LlamaIndexLMInvokerAdapter"
    assert "lm_invoker" not in adapter.model_dump()
    with pytest.raises(ValidationError):
        LlamaIndexLMInvokerAdapter(object())


def test_lm_metadata_is_rebuilt_at_each_read():
    invoker = RecordingLM()
    adapter = LlamaIndexLMInvokerAdapter(invoker)
    first = adapter.metadata
    assert (first.model_name, first.is_chat_model, first.is_function_calling_model) == ("fake-lm", True, False)
    invoker._model_id = ModelId(provider="fake", name="renamed")
    invoker.tools = ["search"]
    second = adapter.metadata
    assert second is not first
    assert (second.model_name, second.is_function_calling_model) == ("renamed", True)
    invoker.tools = None
    assert adapter.metadata.is_function_calling_model is False


async def test_lm_achat_sends_every_role_and_the_hyperparameters():
    invoker = RecordingLM(answer="plain answer")
    adapter = LlamaIndexLMInvokerAdapter(invoker)
    roles = list(FrameworkRole)
    messages = [ChatMessage(role=role, content=f"text of {role.value}") for role in roles]
    messages.append(ChatMessage(role="user", content=None))  # no content: an empty text, never dropped
    response = await adapter.achat(messages, hyperparameters={"temperature": 0.1, "max_tokens": 9}, stream=True)
    [(sent, kwargs)] = invoker.calls
    assert kwargs == {"hyperparameters": {"temperature": 0.1, "max_tokens": 9}}
    assert [(m.role, m.contents) for m in sent] == (
        [(ROLE_MAPPING[role], [f"text of {role.value}"]) for role in roles] + [(MessageRole.USER, [""])])
    assert isinstance(response, ChatResponse)
    assert (response.message.role, response.message.content) == (FrameworkRole.ASSISTANT, "plain answer")
    assert response.raw is None and response.delta is None
    await adapter.achat([])
    assert invoker.calls[1] == ([], {"hyperparameters": None})


@pytest.mark.parametrize(
    "usage, expected_usage",
    [(TokenUsage(input_tokens=3, output_tokens=4), {"input_tokens": 3, "output_tokens": 4}), (None, None)],
    ids=["usage", "no usage"],
)
async def test_lm_raw_holds_the_response_usage_and_finish_details(usage, expected_usage):
    details = {"reason": "stop"}
    output = LMOutput(text="answer", token_usage=usage, finish_details=details)
    response = await LlamaIndexLMInvokerAdapter(RecordingLM(answer=output)).achat([ChatMessage(content="hi")])
    assert list(response.raw) == ["response", "token_usage", "finish_details"]
    assert response.raw == {"response": "answer", "token_usage": expected_usage, "finish_details": details}
    assert response.message.content == "answer"


@pytest.mark.parametrize(
    "operation, message",
    [
        ("complete", "Completion is not supported"),
        ("stream_chat", "Streaming chat is not supported"),
        ("stream_complete", "Streaming completion is not supported"),
        ("astream_chat", "Streaming chat is not supported"),
        ("astream_complete", "Streaming completion is not supported"),
    ],
)
def test_lm_refusals_at_the_call(operation, message):
    invoker = RecordingLM()
    argument = [] if "chat" in operation else "prompt"
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        getattr(LlamaIndexLMInvokerAdapter(invoker), operation)(argument)
    assert invoker.calls == []


async def test_lm_asynchronous_completion_refused_when_awaited():
    call = LlamaIndexLMInvokerAdapter(RecordingLM()).acomplete("prompt", formatted=True)
    with pytest.raises(NotImplementedError, match="^Asynchronous completion is not supported$"):
        await call


def test_lm_chat_outside_a_loop():
    invoker = RecordingLM(answer="sync answer")
    response = LlamaIndexLMInvokerAdapter(invoker).chat([ChatMessage(content="hi")], hyperparameters={"t": 1})
    assert response.message.content == "sync answer"
    [(sent, kwargs)] = invoker.calls
    assert [m.content for m in sent] == ["hi"] and kwargs == {"hyperparameters": {"t": 1}}


@pytest.mark.parametrize("error", [Boom("model down"), ConnectionError("refused")], ids=["runtime", "other"])
def test_lm_chat_invoker_error_reaches_the_caller_after_one_call(error):
    invoker = RecordingLM(error=error)
    with pytest.raises(type(error)) as caught:
        LlamaIndexLMInvokerAdapter(invoker).chat([ChatMessage(content="hi")])
    assert caught.value is error and len(invoker.calls) == 1


# --- inside a running loop, in a fresh interpreter ---

INSIDE_A_LOOP = FAKES + textwrap.dedent(
    """
    import asyncio
    import nest_asyncio
    from llama_index.core.base.llms.types import ChatMessage
    from vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter import LlamaIndexEMInvokerAdapter
    from vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter import LlamaIndexLMInvokerAdapter

    applied = []
    original_apply = nest_asyncio.apply
    nest_asyncio.apply = lambda *a: (applied.append(a), original_apply(*a))[1]

    async def main():
        other_ran = []

        async def other():
            other_ran.append(True)

        task = asyncio.get_running_loop().create_task(other())
        em = RecordingEM(answer=[1.0])
        adapter = LlamaIndexEMInvokerAdapter(em)
        assert adapter._get_text_embedding("t") == [1.0]
        assert adapter._get_text_embeddings(["a"]) == [1.0]
        assert adapter._get_query_embedding("q") == [1.0]
        assert len(em.calls) == 3 and len(applied) == 3, (em.calls, applied)

        lm = RecordingLM(answer="nested")
        assert LlamaIndexLMInvokerAdapter(lm).chat([ChatMessage(content="hi")]).message.content == "nested"
        assert len(lm.calls) == 1 and len(applied) == 4

        for error in (RuntimeError("model down"), ConnectionError("refused")):
            failing = RecordingEM(error=error)
            try:
                LlamaIndexEMInvokerAdapter(failing)._get_text_embedding("t")
            except type(error) as caught:
                assert caught is error
            else:
                raise AssertionError("no error")
            assert len(failing.calls) == 1, failing.calls
            failing_lm = RecordingLM(error=error)
            try:
                LlamaIndexLMInvokerAdapter(failing_lm).chat([ChatMessage(content="hi")])
            except type(error) as caught:
                assert caught is error
            else:
                raise AssertionError("no error")
            assert len(failing_lm.calls) == 1, failing_lm.calls
        await task
        assert other_ran

    asyncio.run(main())
    print("ok")
    """
)


def test_sync_hooks_inside_a_running_loop_fresh_interpreter():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", INSIDE_A_LOOP], capture_output=True, text=True, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
