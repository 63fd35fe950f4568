"""Deterministic embedding invokers for tests, built on vorn_inference."""

import hashlib
import math

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId, Vector


class FakeEMInvoker(BaseEMInvoker):
    """Embeds each text as a unit vector derived from its SHA-256 digest.

    The same text always gives the same vector. `vectors` maps texts to fixed
    vectors (to place texts near each other); `calls` records the argument of
    every `invoke`; the first `fail_times` calls raise `error`.
    """

    def __init__(self, dimension=8, *, vectors=None, fail_times=0, error=ConnectionError):
        super().__init__(ModelId(provider="fake", name=f"fake-{dimension}"))
        self.dimension = dimension
        self.vectors = dict(vectors or {})
        self.calls = []
        self.fail_times = fail_times
        self.error = error

    async def invoke(self, text_or_texts):
        self.calls.append(text_or_texts)
        if self.fail_times > 0:
            self.fail_times -= 1
            raise self.error("fake embedding failure")
        if isinstance(text_or_texts, str):
            return self.embed(text_or_texts)
        return [self.embed(text) for text in text_or_texts]

    def embed(self, text):
        if text in self.vectors:
            return Vector(self.vectors[text])
        values, block = [], 0
        while len(values) < self.dimension:
            digest = hashlib.sha256(f"{block}:{text}".encode()).digest()
            values.extend(byte / 127.5 - 1.0 for byte in digest)
            block += 1
        values = values[: self.dimension]
        norm = math.sqrt(sum(v * v for v in values)) or 1.0
        return Vector(v / norm for v in values)
