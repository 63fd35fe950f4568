"""Chunk: defaults, validation, copies and use as a field type."""

import pickle
import uuid

import pydantic
import pytest

from vorn_core.schema import Chunk
from vorn_core.schema.chunk import Chunk as ChunkFromModule


def test_same_class_from_package_and_module():
    assert Chunk is ChunkFromModule
    assert issubclass(Chunk, pydantic.BaseModel)
    assert Chunk.__module__ == "vorn_core.schema.chunk"


def test_fields_read_back_as_given():
    chunk = Chunk(id="c1", content="hello", metadata={"k": [1, 2]}, score=0.5)
    assert (chunk.id, chunk.content, chunk.metadata, chunk.score) == ("c1", "hello", {"k": [1, 2]}, 0.5)


@pytest.mark.parametrize("given", [{}, {"id": None}])
def test_missing_id_is_a_fresh_uuid(given):
    first, second = Chunk(content="a", **given), Chunk(content="a", **given)
    assert str(uuid.UUID(first.id)) == first.id and len(first.id) == 36
    assert first.id != second.id


@pytest.mark.parametrize("metadata", [None, {}])
def test_metadata_defaults_to_empty_dict(metadata):
    assert Chunk(content="a", metadata=metadata).metadata == {}
    assert Chunk(content="a").metadata == {}
    assert Chunk(content="a").metadata is not Chunk(content="a").metadata


def test_score_defaults_to_none_and_is_float():
    assert Chunk(content="a").score is None
    assert Chunk(content="a", score=1).score == 1.0 and isinstance(Chunk(content="a", score=1).score, float)


def test_empty_id_and_none_content_are_kept():
    chunk = Chunk(id="", content=None)
    assert chunk.id == "" and chunk.content is None


@pytest.mark.parametrize(
    "kwargs, field",
    [
        ({"id": 5, "content": "a"}, "id"),
        ({"content": 1}, "content"),
        ({}, "content"),
        ({"content": "a", "metadata": [1]}, "metadata"),
        ({"content": "a", "score": "high"}, "score"),
    ],
)
def test_invalid_values_fail_validation(kwargs, field):
    with pytest.raises(pydantic.ValidationError) as info:
        Chunk(**kwargs)
    assert info.value.errors()[0]["loc"][0] == field


def test_model_copy_replaces_named_fields_only():
    chunk = Chunk(id="c", content="a", metadata={"x": 1})
    scored = chunk.model_copy(update={"score": 0.9})
    assert scored.score == 0.9 and chunk.score is None
    assert (scored.id, scored.content, scored.metadata) == ("c", "a", {"x": 1})


def test_input_metadata_mapping_is_not_the_stored_one():
    given = {"x": 1}
    chunk = Chunk(content="a", metadata=given)
    chunk.metadata["y"] = 2
    assert given == {"x": 1}


def test_pickle_and_equality():
    chunk = Chunk(id="c", content="a", metadata={"x": 1}, score=0.1)
    assert pickle.loads(pickle.dumps(chunk)) == chunk
    assert chunk != Chunk(id="c", content="b", metadata={"x": 1}, score=0.1)


def test_usable_as_field_type_and_subclassable():
    class Special(Chunk):
        tag: str = "t"

    class Holder(pydantic.BaseModel):
        chunks: list[Chunk]

    holder = Holder(chunks=[{"content": "a"}, Special(content="b")])
    assert isinstance(holder.chunks[0], Chunk)
    assert isinstance(holder.chunks[1], Special)
