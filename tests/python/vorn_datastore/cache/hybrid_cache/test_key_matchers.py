"""Key matchers: the contract, exact matching, the native fuzzy scan (checked
against the Levenshtein package) and the semantic matcher's logic on a small
in-test vector store."""

import asyncio
import math
import random
import sys
import types

import Levenshtein
import pytest

import vorn_datastore.cache.hybrid_cache.key_matcher as key_matcher_package
from vorn_datastore.cache.hybrid_cache.key_matcher import ExactKeyMatcher, FuzzyKeyMatcher, SemanticKeyMatcher
from vorn_datastore.cache.hybrid_cache.key_matcher.key_matcher import BaseKeyMatcher
from vorn_core.schema import Chunk

RATIO_MESSAGE = "Fuzzy distance ratio must be between 0 and 1."


def test_package_exports_the_three_matchers_in_order():
    assert key_matcher_package.__all__ == ["ExactKeyMatcher", "FuzzyKeyMatcher", "SemanticKeyMatcher"]
    assert "BaseKeyMatcher" not in key_matcher_package.__all__


def test_requires_all_keys_is_a_class_flag():
    assert BaseKeyMatcher.requires_all_keys is True
    assert ExactKeyMatcher().requires_all_keys is False
    assert FuzzyKeyMatcher().requires_all_keys is True


def test_base_and_partial_matchers_are_abstract():
    with pytest.raises(TypeError):
        BaseKeyMatcher()

    class OnlyStore(BaseKeyMatcher):
        async def store(self, key):
            return None

    with pytest.raises(TypeError):
        OnlyStore()


async def test_base_operations_raise_not_implemented_when_called_up_to():
    class Up(BaseKeyMatcher):
        async def store(self, key):
            return await super().store(key)

        async def retrieve(self, key, cached_keys):
            return await super().retrieve(key, cached_keys)

        async def delete(self, key):
            return await super().delete(key)

        async def clear(self):
            return await super().clear()

    matcher = Up()
    for call in (matcher.store("k"), matcher.retrieve("k", set()), matcher.delete(["k"]), matcher.clear()):
        with pytest.raises(NotImplementedError):
            await call


@pytest.mark.parametrize("matcher", [ExactKeyMatcher(), FuzzyKeyMatcher()], ids=["exact", "fuzzy"])
async def test_bookkeeping_operations_do_nothing(matcher):
    assert await matcher.store("k") is None
    assert await matcher.delete("k") is None
    assert await matcher.delete(["k", "l"]) is None
    assert await matcher.clear() is None
    assert await matcher.retrieve("k", {"k"}) == "k"


@pytest.mark.parametrize(
    ("key", "cached", "expected"),
    [("a", {"a", "b"}, "a"), ("c", {"a", "b"}, None), ("a", set(), None), ("A", {"a"}, None)],
)
async def test_exact_retrieve(key, cached, expected):
    assert await ExactKeyMatcher().retrieve(key, cached) == expected


@pytest.mark.parametrize("ratio", [0, 1, 0.0, 1.0, 0.5])
def test_fuzzy_ratio_accepted_unchanged(ratio):
    matcher = FuzzyKeyMatcher(ratio)
    assert matcher.max_distance_ratio == ratio and type(matcher.max_distance_ratio) is type(ratio)


@pytest.mark.parametrize("ratio", [1.01, -0.01, math.nan, math.inf])
def test_fuzzy_ratio_out_of_range_refused(ratio):
    with pytest.raises(ValueError, match=RATIO_MESSAGE):
        FuzzyKeyMatcher(ratio)


@pytest.mark.parametrize("ratio", ["0.5", None])
def test_fuzzy_ratio_unorderable_is_a_type_error(ratio):
    with pytest.raises(TypeError):
        FuzzyKeyMatcher(ratio)


def _neighbour(key: str, edits: int) -> str:
    """`key` with its last `edits` characters replaced by ones it does not hold."""
    return key[: len(key) - edits] + "#" * edits


# Under the default ratio 0.05 a lookup key of n characters accepts a distance
# up to 0.05 * n: none for 19, one for 20 and 39, two for 40.
@pytest.mark.parametrize(
    ("length", "edits", "answered"),
    [(19, 0, True), (19, 1, False), (20, 1, True), (20, 2, False), (39, 1, True), (39, 2, False),
     (40, 2, True), (40, 3, False)],
)
async def test_fuzzy_bound_at_the_ratio_edges(length, edits, answered):
    key = "k" * length
    neighbour = _neighbour(key, edits)
    assert Levenshtein.distance(neighbour, key) == edits
    found = await FuzzyKeyMatcher().retrieve(key, {neighbour, "z" * 60})
    assert found == (neighbour if answered else None)


@pytest.mark.parametrize(
    ("ratio", "key", "cached", "expected"),
    [
        (1, "abc", ["xyz"], "xyz"),  # distance 3, bound 3.0
        (0, "abc", ["abd"], None),
        (0, "abc", ["abd", "abc"], "abc"),
        (0.05, "", ["a"], None),  # an empty lookup key has bound 0
        (0.05, "", ["a", ""], ""),
        (1, "abc", [], None),
    ],
)
async def test_fuzzy_table(ratio, key, cached, expected):
    assert await FuzzyKeyMatcher(ratio).retrieve(key, cached) == expected


async def test_fuzzy_identical_key_ends_the_scan():
    class Keys:
        """Yields a near key, the identical key, then an element that fails if reached."""

        def __iter__(self):
            yield "abcx"
            yield "abcd"
            raise AssertionError("the scan went on after an identical key")

    assert await FuzzyKeyMatcher(1).retrieve("abcd", Keys()) == "abcd"


async def test_fuzzy_ties_go_to_the_first_key_met():
    assert await FuzzyKeyMatcher(1).retrieve("abcd", ["abcx", "abcy"]) == "abcx"
    assert await FuzzyKeyMatcher(1).retrieve("abcd", ["abcy", "abcx"]) == "abcy"


async def test_fuzzy_ratio_assigned_later_is_used_unvalidated():
    matcher = FuzzyKeyMatcher()
    assert await matcher.retrieve("abc", {"xyz"}) is None
    matcher.max_distance_ratio = 5
    assert await matcher.retrieve("abc", {"xyz"}) == "xyz"


async def test_fuzzy_non_text_cached_key_is_a_type_error():
    with pytest.raises(TypeError):
        await FuzzyKeyMatcher().retrieve("abc", [1])


async def test_fuzzy_scan_agrees_with_the_levenshtein_package():
    """The nearest key and the accept decision equal those of a plain scan with
    the Levenshtein package, over random keys with non-ASCII and long keys."""
    rng = random.Random(7)
    alphabet = "abcdé€𝄞 "
    for _ in range(200):
        keys = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 90))) for _ in range(rng.randint(1, 12))]
        key = rng.choice(keys)
        key = "".join(c if rng.random() > 0.05 else rng.choice(alphabet) for c in key)
        ratio = rng.choice([0.05, 0.2, 0.5, 1])
        best, best_distance = None, math.inf
        for cached in keys:
            d = Levenshtein.distance(cached, key)
            if d == 0:
                best, best_distance = cached, 0
                break
            if d < best_distance:
                best, best_distance = cached, d
        expected = best if best_distance <= ratio * len(key) else None
        assert await FuzzyKeyMatcher(ratio).retrieve(key, keys) == expected



def mutated(rng, text, edits, alphabet):
    """`text` after `edits` random substitutions, insertions and deletions."""
    chars = list(text)
    for _ in range(edits):
        where = rng.randrange(len(chars) + 1)
        kind = rng.choice("sid") if chars else "i"
        if kind == "i":
            chars.insert(where, rng.choice(alphabet))
        elif where < len(chars):
            if kind == "s":
                chars[where] = rng.choice(alphabet)
            else:
                del chars[where]
    return "".join(chars)


def plain_scan(key, keys, ratio):
    """The answer of the unbounded scan: every distance measured in full."""
    best, best_distance = None, math.inf
    for cached in keys:
        d = Levenshtein.distance(cached, key)
        if d == 0:
            return cached
        if d < best_distance:
            best, best_distance = cached, d
    return best if best_distance <= ratio * len(key) else None


async def test_fuzzy_bounded_scan_agrees_with_the_unbounded_distance_on_long_near_keys():
    """Long keys over several 64-character blocks, each a few edits away from the
    lookup key, so that distances fall on both sides of the bound and of the best
    so far: the answer equals that of measuring every distance in full."""
    from fractions import Fraction

    rng = random.Random(11)
    alphabet = "abcé€𝄞 "
    for _ in range(150):
        base = "".join(rng.choice(alphabet) for _ in range(rng.randint(60, 700)))
        keys = [mutated(rng, base, rng.randint(0, 60), alphabet) for _ in range(rng.randint(1, 10))]
        key = mutated(rng, base, rng.randint(0, 40), alphabet)
        ratio = rng.choice([0, 0.01, 0.05, 0.1, Fraction(1, 20), 1])
        assert await FuzzyKeyMatcher(ratio).retrieve(key, keys) == plain_scan(key, keys, ratio)


async def test_fuzzy_long_scan_lets_the_event_loop_run_meanwhile():
    """A scan of long keys suspends the lookup (it runs on a worker thread), so a
    task started after it runs before it ends; a short scan completes at once."""
    rng = random.Random(3)

    async def order_of(key, keys):
        order = []

        async def lookup():
            await FuzzyKeyMatcher(0.05).retrieve(key, keys)
            order.append("scan")

        async def other():
            order.append("other")

        await asyncio.gather(asyncio.create_task(lookup()), asyncio.create_task(other()))
        return order

    long_key = "".join(rng.choice("ab") for _ in range(4000))
    assert await order_of(long_key, [mutated(rng, long_key, 300, "ab") for _ in range(20)]) == ["other", "scan"]
    assert await order_of("short key", ["short kex", "other"]) == ["scan", "other"]

# --- semantic matcher -------------------------------------------------------------------------


class FakeElasticsearchVectorDataStore:
    """A small vector store with the operations the semantic matcher uses: one
    document per id, a nearest-neighbour query by a fake text similarity, and
    delete by a query mapping (ids, or match_all)."""

    def __init__(self, similarity):
        self.documents = {}
        self.similarity = similarity
        self.calls = []

    async def add_chunks(self, chunk, **kwargs):
        chunks = chunk if isinstance(chunk, list) else [chunk]
        self.calls.append(("add_chunks", [(c.id, c.content) for c in chunks]))
        for c in chunks:
            self.documents[c.id] = c.content
        return [c.id for c in chunks]

    async def query(self, query, top_k=10, retrieval_params=None):
        self.calls.append(("query", query, top_k))
        ranked = sorted(self.documents.values(), key=lambda text: -self.similarity(query, text))
        return [Chunk(content=text) for text in ranked[:top_k]]

    async def delete_chunks(self, query, **kwargs):
        self.calls.append(("delete_chunks", query))
        if "match_all" in query:
            self.documents.clear()
        else:
            for doc_id in query["ids"]["values"]:
                self.documents.pop(doc_id, None)


@pytest.fixture
def vector_store(monkeypatch):
    """The fake store, accepted as the Elasticsearch vector data store (whose own
    engine test comes with that store)."""
    module = types.ModuleType("vorn_datastore.vector_data_store")
    module.ElasticsearchVectorDataStore = FakeElasticsearchVectorDataStore
    monkeypatch.setitem(sys.modules, "vorn_datastore.vector_data_store", module)
    # Shared leading characters stand in for embedding similarity.
    return FakeElasticsearchVectorDataStore(lambda a, b: len(_common_prefix(a, b)) - abs(len(a) - len(b)) / 100)


def _common_prefix(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return a[:n]


def test_semantic_construction_checks_store_then_ratio(vector_store):
    class Other:
        pass

    for ratio in (0.05, 2):
        with pytest.raises(ValueError, match="SemanticKeyMatcher is currently only compatible with the "
                                             "`ElasticsearchVectorDataStore`."):
            SemanticKeyMatcher(Other(), ratio)
    for ratio in (1.5, -0.1, math.nan):
        with pytest.raises(ValueError, match=RATIO_MESSAGE):
            SemanticKeyMatcher(vector_store, ratio)

    class Sub(FakeElasticsearchVectorDataStore):
        pass

    matcher = SemanticKeyMatcher(Sub(lambda a, b: 0), 1)
    assert matcher.max_distance_ratio == 1 and matcher.requires_all_keys is True


async def test_semantic_store_again_replaces_the_document(vector_store):
    matcher = SemanticKeyMatcher(vector_store)
    await matcher.store("Hello, World")
    await matcher.store("Hello, World")
    assert list(vector_store.documents.values()) == ["Hello, World"]
    (only_id,) = vector_store.documents
    assert len(only_id) == 64
    assert vector_store.calls[0] == ("add_chunks", [(only_id, "Hello, World")])


@pytest.mark.parametrize("key", ["two words", "Capitalised Key", "punct-u.a:tion!"])
async def test_semantic_delete_by_id_forgets_keys_any_analysis_would_split(vector_store, key):
    matcher = SemanticKeyMatcher(vector_store)
    await matcher.store(key)
    await matcher.store("other key")
    await matcher.delete(key)
    assert list(vector_store.documents.values()) == ["other key"]
    await matcher.store(key)
    await matcher.delete([key, "other key"])
    assert vector_store.documents == {}
    await matcher.delete([])
    assert vector_store.calls[-1] == ("delete_chunks", {"ids": {"values": []}})


async def test_semantic_clear_sends_a_new_match_all_each_time(vector_store):
    matcher = SemanticKeyMatcher(vector_store)
    await matcher.store("a")
    await matcher.clear()
    await matcher.clear()
    first, second = vector_store.calls[-2][1], vector_store.calls[-1][1]
    assert first == second == {"match_all": {}} and first is not second
    assert vector_store.documents == {}


@pytest.mark.parametrize(
    ("stored", "cached", "key", "expected"),
    [
        ([], set(), "anything", None),  # empty search
        (["k" * 20], {"k" * 20}, "k" * 20, "k" * 20),  # identical and cached
        (["k" * 19 + "#"], {"k" * 19 + "#"}, "k" * 20, "k" * 19 + "#"),  # near hit: 20 chars, 1 edit
        (["k" * 18 + "#"], {"k" * 18 + "#"}, "k" * 19, None),  # 19 chars, 1 edit: beyond the bound
        (["k" * 20], set(), "k" * 20, None),  # nearest not cached
        (["k" * 20, "k" * 19 + "#"], {"k" * 19 + "#"}, "k" * 20, None),  # only the nearest counts
        (["far away text"], {"far away text"}, "k" * 20, None),  # far miss
        ([""], {""}, "", ""),
    ],
)
async def test_semantic_retrieve(vector_store, stored, cached, key, expected):
    matcher = SemanticKeyMatcher(vector_store)
    for text in stored:
        await matcher.store(text)
    assert await matcher.retrieve(key, cached) == expected
    assert vector_store.calls[-1] == ("query", key, 1)


async def test_semantic_store_errors_reach_the_caller(vector_store):
    async def broken(chunk, **kwargs):
        raise ConnectionError("engine down")

    vector_store.add_chunks = broken
    with pytest.raises(ConnectionError, match="engine down"):
        await SemanticKeyMatcher(vector_store).store("k")


def test_semantic_without_the_vector_store_package_refuses_every_store(monkeypatch):
    monkeypatch.setitem(sys.modules, "vorn_datastore.vector_data_store", None)  # import raises ModuleNotFoundError
    with pytest.raises(ValueError, match="only compatible with the `ElasticsearchVectorDataStore`"):
        SemanticKeyMatcher(object())
