"""Shared helpers of the LightRAG store tests: fake invokers the framework
accepts, and a tokenizer of the tests' own (the framework's default one
fetches its encoding from the network on first use)."""

import threading

from lightrag.utils import Tokenizer

from fake_invokers import FakeEMInvoker
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import LMOutput, ModelId

DIMENSION = 8


class CharacterTokens:
    """One token per character; safe to share between threads (no state)."""

    def encode(self, content):
        return [ord(c) for c in content]

    def decode(self, tokens):
        return "".join(map(chr, tokens))


def tokenizer():
    return Tokenizer("characters", CharacterTokens())


class EmptyExtractionLM(BaseLMInvoker):
    """Answers every call with an empty text: the framework's entity extraction
    then finds nothing, and a query's keyword extraction falls back to the query."""

    def __init__(self):
        super().__init__(ModelId(provider="fake", name="empty-lm"))
        self.calls = 0

    async def invoke(self, messages):
        self.calls += 1
        return LMOutput(text="")


def em_invoker():
    return FakeEMInvoker(DIMENSION)


class LockedEMInvoker(FakeEMInvoker):
    """An invoker as real clients are: it holds a lock, so it cannot be
    deep-copied (the attempt fails as the standard library's does), and it
    counts every attempt in `copies`."""

    def __init__(self, dimension=DIMENSION):
        super().__init__(dimension)
        self.lock = threading.Lock()
        self.copies = 0

    def __reduce_ex__(self, protocol):
        self.copies += 1
        return super().__reduce_ex__(protocol)
