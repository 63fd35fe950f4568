"""A create that fails (a chunk id of no text, cyclic metadata, a blank
content, a pair of other than two items) raises the error of its first
failing chunk and writes nothing: no chunk stored, no vector put into any
metadata; in creates of 2 rows, of 700 and of 9,000 (a large create)."""

import pytest
from vorn_core.schema import Chunk

from created_rows import LARGE, ROWS, build, indexed_store
from fake_invokers import FakeEMInvoker
from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryVectorCapability


def cyclic():
    d = {}
    d["self"] = d
    return d


# A chunk that cannot be stored (by the assigned field and value), with the
# error the create raises.
FAILING = [
    ("id", 5, TypeError, "Chunk id must be a string, got int."),
    ("id", None, TypeError, "Chunk id must be a string, got NoneType."),
    ("metadata", {"odd": cyclic()}, RecursionError, None),
    ("metadata", {"é": [cyclic()]}, RecursionError, None),
]


@pytest.mark.parametrize("first, second", [(ROWS // 3, ROWS // 2), (10, ROWS - 1), (ROWS - 2, ROWS - 1)])
@pytest.mark.parametrize("a", range(len(FAILING)), ids=[f"{f[0]} {f[2].__name__} {i}" for i, f in enumerate(FAILING)])
@pytest.mark.parametrize("b", range(len(FAILING)), ids=[f"then {f[0]} {f[2].__name__} {i}" for i, f in enumerate(FAILING)])
async def test_a_failed_create_raises_the_error_of_its_first_failing_chunk_and_stores_nothing(first, second, a, b):
    # 700 chunks, two of them failing
    pairs = build(-1, {})
    for position, (field, value, _, _) in ((first, FAILING[a]), (second, FAILING[b])):
        setattr(pairs[position][0], field, value)
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name"]).with_fulltext()
    field, value, error, message = FAILING[a]
    with pytest.raises(error) as raised:
        await store.fulltext.create([chunk for chunk, _ in pairs])
    if message is not None:
        assert str(raised.value) == message
    assert store.store == {}


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 2], ids=["first", "middle", "last but one"])
@pytest.mark.parametrize("field, value, error, message", FAILING[:3], ids=["id int", "id None", "cyclic"])
async def test_a_failed_large_create_raises_its_first_failing_chunks_error_and_stores_nothing(
    position, field, value, error, message
):
    pairs = build(-1, {}, LARGE)
    setattr(pairs[position][0], field, value)
    setattr(pairs[-1][0], "id", 7)  # a later failure is not the one raised
    store = indexed_store()
    with pytest.raises(error) as raised:
        await store.vector.create_from_vector(pairs)
    if message is not None:
        assert str(raised.value) == message
    assert store.store == {}
    assert await store.get_size() == 0


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 1], ids=["first", "middle", "last"])
async def test_a_large_create_with_a_blank_content_raises_before_writing_any_vector(position):
    pairs = build(-1, {}, LARGE)
    pairs[position][0].content = " \t\x1f "
    store = indexed_store()
    with pytest.raises(ValueError) as raised:
        await store.vector.create_from_vector(pairs)
    assert str(raised.value) == "Chunk content cannot be empty."
    assert store.store == {}
    assert [c.id for c, _ in pairs if "vector" in c.metadata] == []


@pytest.mark.parametrize(
    "content",
    [" \t\n", "\u3000\u2003\x1c\x1d\x1e\x1f\x85\xa0\u2028", "\u200b", "\x00", " x ", "\U0001f600", "\u2003a"],
    ids=["ascii space", "other white space", "zero-width space", "nul", "a letter", "astral", "space then letter"],
)
async def test_content_is_blank_exactly_when_stripping_leaves_nothing(content):
    vec = InMemoryVectorCapability(FakeEMInvoker(2))
    pairs = [(Chunk(id="ok", content="ok"), [1.0, 0.0]), (Chunk(id="c", content=content), [0.0, 1.0])]
    if content.strip():
        await vec.create_from_vector(pairs)
        assert list(vec.store) == ["ok", "c"]
    else:
        with pytest.raises(ValueError, match="^Chunk content cannot be empty.$"):
            await vec.create_from_vector(pairs)
        assert vec.store == {}


@pytest.mark.parametrize(
    "pair, error",
    [
        ((Chunk(id="a", content="a"),), "not enough values to unpack"),
        ((Chunk(id="a", content="a"), [1.0, 0.0], None), "too many values to unpack"),
        ([Chunk(id="a", content="a"), [1.0, 0.0]], None),
    ],
    ids=["one item", "three items", "a list pair"],
)
async def test_pairs_unpack_as_two_names_do(pair, error):
    vec = InMemoryVectorCapability(FakeEMInvoker(2))
    if error is None:
        await vec.create_from_vector([pair])
        assert vec.store["a"].metadata["vector"] == [1.0, 0.0]
    else:
        with pytest.raises(ValueError, match=error):
            await vec.create_from_vector([(Chunk(id="ok", content="ok"), [1.0, 0.0]), pair])
        assert vec.store == {}
