"""Deterministic embedding and language-model invokers for tests, built on vorn_inference."""

import hashlib
import math

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import LMOutput, ModelId, Vector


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


def minimal_record(model):
    """A valid record of a pydantic model with every required field at its
    emptiest value (empty lists and texts, zero, False, None, nested records
    made the same way)."""
    import types
    import typing

    def empty(annotation):
        origin = typing.get_origin(annotation)
        if origin in (typing.Union, types.UnionType):
            args = typing.get_args(annotation)
            return None if type(None) in args else empty(args[0])
        if origin is typing.Literal:
            return typing.get_args(annotation)[0]
        kind = origin or annotation
        if isinstance(kind, type):
            if issubclass(kind, (list, tuple, set, frozenset)):
                return []
            if issubclass(kind, dict):
                return {}
            if issubclass(kind, bool):
                return False
            if issubclass(kind, (int, float)):
                return 0
            if issubclass(kind, str):
                return ""
            if hasattr(kind, "model_fields"):
                return minimal_record(kind)
        return None

    values = {name: empty(field.annotation) for name, field in model.model_fields.items() if field.is_required()}
    return model.model_validate(values)


class FakeLMInvoker(BaseLMInvoker):
    """Answers every call at once: with a response schema set, a valid record
    of it with empty extractions (`minimal_record`), else the text `text`.

    `calls` records the messages of every `invoke`; `schemas` the schema of
    every `set_response_schema` (shared by deep copies, so a test sees the
    copies' calls too); `structured=False` answers without structured output;
    a call whose messages contain `fail_on` raises ConnectionError.
    """

    def __init__(self, text="fake answer", *, structured=True, calls=None, schemas=None, fail_on=None):
        super().__init__(ModelId(provider="fake", name="fake-lm"))
        self.text = text
        self.structured = structured
        self.calls = calls if calls is not None else []
        self.schemas = schemas if schemas is not None else []
        self.fail_on = fail_on

    def __deepcopy__(self, memo):
        copy = type(self)(self.text, structured=self.structured, calls=self.calls, schemas=self.schemas,
                          fail_on=self.fail_on)
        copy.response_schema = self.response_schema
        return copy

    def set_response_schema(self, response_schema):
        self.schemas.append(response_schema)
        super().set_response_schema(response_schema)

    async def invoke(self, messages):
        self.calls.append(list(messages))
        if self.fail_on is not None and any(self.fail_on in m.content for m in messages):
            raise ConnectionError("fake language-model failure")
        schema = self.response_schema
        record = minimal_record(schema) if schema is not None and self.structured else None
        return LMOutput(text=self.text, structured_output=record)
