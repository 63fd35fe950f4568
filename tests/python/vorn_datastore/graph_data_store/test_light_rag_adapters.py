"""The embedding and language-model adapters presented to LightRAG, over
deterministic fake invokers."""

import asyncio
import copy
import dataclasses

import numpy as np
import pytest
from lightrag.utils import EmbeddingFunc

from fake_invokers import FakeEMInvoker, FakeLMInvoker
from light_rag_support import LockedEMInvoker
from vorn_datastore.graph_data_store import utils as graph_utils
from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter
from vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter import LightRAGLMInvokerAdapter
from vorn_inference.schema import LMOutput, MessageRole

FAILED_DIMENSION = ("Failed to initialize embedding dimension. The embedding invoker returned empty or invalid "
                    "embeddings during initialization.")


class Fixed:
    """An embedding invoker answering every call with `answer` (or raising it)."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    async def invoke(self, texts):
        self.calls.append(texts)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


# --- embeddings ---


def test_utils_package_exports_the_language_model_adapter():
    assert graph_utils.__all__ == ["GraphitiRerankerType", "LightRAGLMInvokerAdapter"]
    assert graph_utils.LightRAGLMInvokerAdapter is LightRAGLMInvokerAdapter


def test_embedding_adapter_is_a_framework_record_built_from_an_invoker():
    invoker = FakeEMInvoker(3)
    adapter = LightRAGEMInvokerAdapter(invoker)
    assert isinstance(adapter, EmbeddingFunc) and dataclasses.is_dataclass(adapter)
    assert (adapter.embedding_dim, adapter.max_token_size, adapter.send_dimensions) == (0, None, False)
    assert adapter.model_name == "fake/fake-3" and adapter._em_invoker is invoker
    assert adapter.func == adapter.__call__
    assert "_em_invoker" not in repr(adapter)
    # the field the framework's record has beyond the adapter's five keywords
    assert adapter.supports_asymmetric is False


@pytest.mark.parametrize(
    "kwargs, model_name, uses",
    [
        ({"em_invoker": "first", "_em_invoker": "second"}, "fake/second", "second"),
        ({"em_invoker": "first", "model_name": "given"}, "given", "first"),
        ({}, None, None),
    ],
)
def test_invoker_choice_and_model_name(kwargs, model_name, uses):
    invokers = {"first": FakeEMInvoker(3), "second": FakeEMInvoker(3)}
    invokers["second"]._model_id = invokers["second"]._model_id.model_copy(update={"name": "second"})
    resolved = {k: invokers.get(v, v) for k, v in kwargs.items()}
    adapter = LightRAGEMInvokerAdapter(**resolved, unknown_keyword=1)
    assert adapter.model_name == model_name
    assert adapter._em_invoker is invokers.get(uses)


def test_invoker_without_model_id_fails_construction_unless_named():
    with pytest.raises(AttributeError):
        LightRAGEMInvokerAdapter(Fixed([]))
    assert LightRAGEMInvokerAdapter(Fixed([]), model_name="m").model_name == "m"


@pytest.mark.parametrize(
    "answer, dimension",
    [([[1.0, 2.0, 3.0]], 3), ([1.0, 2.0, 3.0], 3), ([], 0), ([[]], 0)],
    ids=["list-of-vectors", "one-vector", "empty", "empty-vector"],
)
async def test_one_time_dimension_probe(answer, dimension):
    invoker = Fixed(answer)
    adapter = LightRAGEMInvokerAdapter(invoker, model_name="m")
    if dimension == 0:
        with pytest.raises(RuntimeError) as caught:
            await adapter.ensure_initialized()
        assert str(caught.value) == FAILED_DIMENSION and caught.value.__cause__ is None
        assert adapter.embedding_dim == 0
        return
    await adapter.ensure_initialized()
    await adapter.ensure_initialized()
    assert adapter.embedding_dim == dimension and invoker.calls == [["Hello, world!"]]


async def test_failed_probe_is_chained_and_retried():
    invoker = FakeEMInvoker(4, fail_times=1)
    adapter = LightRAGEMInvokerAdapter(invoker)
    with pytest.raises(RuntimeError) as caught:
        await adapter.ensure_initialized()
    assert str(caught.value) == FAILED_DIMENSION and isinstance(caught.value.__cause__, ConnectionError)
    await adapter.ensure_initialized()
    assert adapter.embedding_dim == 4 and len(invoker.calls) == 2
    # no invoker at all: the failed call is the cause
    with pytest.raises(RuntimeError) as caught:
        await LightRAGEMInvokerAdapter().ensure_initialized()
    assert isinstance(caught.value.__cause__, AttributeError)


async def test_cancelled_probe_is_not_wrapped():
    class Slow:
        async def invoke(self, texts):
            await asyncio.sleep(3600)

    task = asyncio.ensure_future(LightRAGEMInvokerAdapter(Slow(), model_name="m").ensure_initialized())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_calls_probe_once_then_send_all_texts_in_one_request():
    invoker = FakeEMInvoker(3)
    adapter = LightRAGEMInvokerAdapter(invoker)
    vectors = await adapter(["a", "b"], context="document", max_token_size=5)
    assert isinstance(vectors, np.ndarray) and vectors.shape == (2, 3) and vectors.dtype == np.float64
    single = await adapter("c")
    empty = await adapter([])
    assert single.shape == (1, 3) and empty.shape == (0,)
    assert invoker.calls == [["Hello, world!"], ["a", "b"], ["c"], []]


async def test_given_dimension_never_probes_and_given_func_is_not_used():
    invoker = FakeEMInvoker(3)

    async def other(texts):
        raise AssertionError("func is not called by the adapter")

    adapter = LightRAGEMInvokerAdapter(invoker, embedding_dim=7, func=other)
    assert adapter.func is other
    assert (await adapter(["x"])).shape == (1, 3)
    assert invoker.calls == [["x"]]


async def test_replace_and_deep_copy_share_the_invoker():
    invoker = FakeEMInvoker(3)
    adapter = LightRAGEMInvokerAdapter(invoker, max_token_size=10, send_dimensions=True, model_name="named")
    await adapter.ensure_initialized()

    replaced = dataclasses.replace(adapter)
    assert replaced._em_invoker is invoker and replaced.embedding_dim == 3 and replaced.model_name == "named"
    assert replaced.func == adapter.__call__  # the source's bound call, carried as a field

    memo = {}
    copied = copy.deepcopy(adapter, memo)
    assert type(copied) is LightRAGEMInvokerAdapter and copied is not adapter
    assert copied._em_invoker is invoker and copied.embedding_dim == 3 and memo[id(adapter)] is copied
    assert copied.func == copied.__call__ and copied.func != adapter.func
    assert (copied.max_token_size, copied.send_dimensions, copied.model_name) == (None, False, None)

    class Own(LightRAGEMInvokerAdapter):
        pass

    pending = Own(FakeEMInvoker(5))
    pending_copy = copy.deepcopy(pending)
    await pending_copy.ensure_initialized()
    assert type(pending_copy) is Own and pending_copy.embedding_dim == 5 and pending.embedding_dim == 0


async def test_an_invoker_that_cannot_be_copied_survives_the_record_walks():
    invoker = LockedEMInvoker(3)

    @dataclasses.dataclass
    class Settings:  # a configuration holding the adapter, walked as the framework walks its own
        embedding_func: EmbeddingFunc

    adapter = LightRAGEMInvokerAdapter(invoker)
    walked = dataclasses.asdict(Settings(adapter))["embedding_func"]
    assert "_em_invoker" not in walked and walked["embedding_dim"] == 0
    replaced = dataclasses.replace(adapter, func=len)
    copied = copy.deepcopy(adapter)
    assert replaced._em_invoker is invoker and copied._em_invoker is invoker and replaced.func is len
    assert (await replaced(["x"])).shape == (1, 3)
    assert invoker.copies == 0


# --- language model ---


@pytest.mark.parametrize(
    "system_prompt, history, expected",
    [
        (None, None, [("user", ["q"])]),
        ("", [], [("user", ["q"])]),
        ("  ", None, [("system", ["  "]), ("user", ["q"])]),
        ("sys", [{"role": "developer", "content": "dev"}, {"role": "assistant", "content": ["a1", "a2"]},
                 {"role": "system", "content": "own"}],
         [("system", ["sys"]), ("system", ["dev"]), ("assistant", ["a1", "a2"]), ("system", ["own"]),
          ("user", ["q"])]),
    ],
    ids=["prompt-only", "empty-like-none", "blank-system", "history"],
)
async def test_messages_from_system_prompt_history_and_prompt(system_prompt, history, expected):
    invoker = FakeLMInvoker("answer")
    adapter = LightRAGLMInvokerAdapter(invoker)
    assert await adapter("q", system_prompt, history, keyword_extraction=True, hashing_kv=object()) == "answer"
    (messages,) = invoker.calls
    assert [(m.role, m.contents) for m in messages] == expected


async def test_developer_entries_are_rewritten_in_place_and_content_lists_passed_as_they_are():
    items = ["one", "two"]
    history = [{"role": "developer", "content": "d", "extra": 1}, {"role": "user", "content": items},
               {"role": "user", "content": ("a", "b")}]
    messages = LightRAGLMInvokerAdapter(FakeLMInvoker())._format_lm_invoker_history_messages(history)
    assert history[0]["role"] is MessageRole.SYSTEM and history[0]["extra"] == 1
    assert messages[1].contents is not None and messages[1].contents == items
    assert messages[2].contents == [("a", "b")]
    # the same word in other letter case is not rewritten: the message refuses or keeps it as it is
    upper = [{"role": "Developer", "content": "x"}]
    try:
        LightRAGLMInvokerAdapter(FakeLMInvoker())._format_lm_invoker_history_messages(upper)
    except ValueError:
        pass
    assert upper[0]["role"] == "Developer"


@pytest.mark.parametrize(
    "history, error",
    [([{"content": "no role"}], KeyError), ([{"role": "user"}], KeyError), (["not a mapping"], TypeError)],
)
async def test_malformed_history_fails_unchanged(history, error):
    invoker = FakeLMInvoker()
    with pytest.raises(error):
        await LightRAGLMInvokerAdapter(invoker)("q", history_messages=history)
    assert invoker.calls == []


async def test_answer_text_from_plain_text_or_output_record():
    class Plain:
        async def invoke(self, messages):
            return "plain"

    class Output:
        async def invoke(self, messages):
            return LMOutput(text="record text")

    assert await LightRAGLMInvokerAdapter(Plain())("q") == "plain"
    assert await LightRAGLMInvokerAdapter(Output())("q") == "record text"
    assert await LightRAGLMInvokerAdapter(Output())(prompt="", system_prompt=None) == "record text"


def test_language_model_deep_copy_shares_the_invoker():
    invoker = FakeLMInvoker()
    adapter = LightRAGLMInvokerAdapter(invoker)
    pair = copy.deepcopy([adapter, adapter])
    assert pair[0] is pair[1] and pair[0] is not adapter and pair[0]._lm_invoker is invoker
    assert set(vars(pair[0])) == {"_lm_invoker"}
