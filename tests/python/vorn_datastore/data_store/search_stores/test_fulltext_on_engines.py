"""The full-text capability of the Elasticsearch and OpenSearch stores, alike
on both nodes (scripts/engines/elasticsearch, scripts/engines/opensearch):
bulk writes, by-field retrieval and the five search strategies, on an index
this module creates with the servers' own analysis (standard tokenizer,
lowercase and shingle filters, a completion field with contexts, keyword
sub-fields)."""

import logging
import os
import uuid

import pytest

from engines.search_support import OWN_INDEX_PREFIX
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.encryptor import AESGCMEncryptor

SETTINGS = {
    "number_of_replicas": 0,
    "analysis": {
        "filter": {"pairs": {"type": "shingle", "min_shingle_size": 2, "max_shingle_size": 3}},
        "analyzer": {"shingled": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "pairs"]}},
    },
}
MAPPINGS = {
    "properties": {
        "text": {"type": "text", "fields": {"shingles": {"type": "text", "analyzer": "shingled"},
                                            "keyword": {"type": "keyword"}}},
        "metadata": {"properties": {
            "title": {"type": "text", "fields": {"keyword": {"type": "keyword"}}},
            "rank": {"type": "long"},
            "suggest": {"type": "completion", "contexts": [{"name": "lang", "type": "category"}]},
        }},
    }
}

DOCS = [
    ("d0", "The quick brown fox jumps over the lazy dog", "Quick fox", "animals", "en", 0),
    ("d1", "A quick brown dog sleeps in the sun", "Quick dog", "animals", "en", 1),
    ("d2", "Brown bread is baked every morning", "Brown bread", "food", "en", 2),
    ("d3", "Der schnelle braune Fuchs springt", "Schneller Fuchs", "animals", "de", 3),
    ("d4", "Quick recipes for a quiet evening", "Quick recipes", "food", "en", None),
]


def chunks():
    out = []
    for cid, text, title, topic, lang, rank in DOCS:
        metadata = {"title": title, "topic": topic, "lang": lang,
                    "suggest": {"input": [title], "contexts": {"lang": [lang]}}}
        if rank is not None:
            metadata["rank"] = rank
        out.append(Chunk(id=cid, content=text, metadata=metadata))
    return out


def index_name():
    return f"{OWN_INDEX_PREFIX}fulltext-{uuid.uuid4().hex[:12]}"


@pytest.fixture
async def store(engine, engine_client):
    made = engine.store_on(engine_client, index_name())
    await engine.create_index(engine_client, made.index_name, SETTINGS, MAPPINGS)
    try:
        yield made
    finally:
        await engine_client.indices.delete(index=made.index_name, ignore_unavailable=True)


@pytest.fixture
def S(engine):
    """The engine's strategies."""
    return engine.methods


@pytest.fixture
async def fulltext(store):
    cap = store.with_fulltext().fulltext
    await cap.create(chunks())
    return cap


def ids(found):
    return [c.id for c in found]


# --- writes ---------------------------------------------------------------------------------


async def test_bulk_create_writes_the_document_layout_and_replaces_by_id(store, engine_client):
    cap = store.with_fulltext(query_field="body").fulltext
    await cap.create([])
    await cap.create([Chunk(id="a", content="first", metadata={"rank": 1}), Chunk(id="b", content="second")])
    await cap.create(Chunk(id="a", content="again", metadata={"topic": "x"}))
    stored = await engine_client.get(index=store.index_name, id="a")
    assert stored["_source"] == {"body": "again", "metadata": {"topic": "x"}}
    assert await cap.get_size() == 2
    found = {c.id: c for c in await cap.retrieve()}
    assert (found["a"].content, found["a"].metadata, found["b"].content) == ("again", {"topic": "x"}, "second")
    assert all(c.score is None for c in found.values())


async def test_filters_on_id_and_content_address_the_document_id_and_the_content_field(store, S):
    cap = store.with_fulltext(query_field="body").fulltext
    await cap.create([Chunk(id="a", content="red apples", metadata={"content": "green"}),
                      Chunk(id="b", content="green pears")])
    assert ids(await cap.retrieve(filters=F.text_contains("content", "green"))) == ["b"]
    assert ids(await cap.retrieve(S.BM25, query="apples", filters=F.ne("id", "b"))) == ["a"]
    assert sorted(ids(await cap.retrieve(filters=F.in_("id", ["a", "b", "z"])))) == ["a", "b"]
    assert await store.get_size(F.nin("id", ["a"])) == 1


async def test_a_refused_document_raises_with_the_first_reason(engine, fulltext):
    bad = [Chunk(id="ok", content="fine", metadata={"rank": 9}),
           Chunk(id="bad", content="x", metadata={"rank": "not a number"})]
    with pytest.raises(engine.bulk_error) as info:
        await fulltext.create(bad)
    assert str(info.value.args[0]).startswith("1 document(s) failed to index. First error reason: ")
    assert "rank" in info.value.args[0]
    assert [next(iter(item.values()))["_id"] for item in info.value.errors] == ["bad"]
    # the accepted document of the same request is kept
    assert ids(await fulltext.retrieve(filters=F.eq("id", "ok"))) == ["ok"]


async def test_a_keyword_the_create_sets_itself_is_refused(fulltext):
    for keyword in ("body", "refresh"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{keyword}'"):
            await fulltext.create([Chunk(id="z", content="z")], **{keyword: True})
    assert await fulltext.get_size() == len(DOCS)


# --- by-field retrieval ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("filters", "options", "expected"),
    [
        (None, QueryOptions(order=[OrderSpec(field="metadata.rank", direction="asc", nulls="first")]),
         ["d4", "d0", "d1", "d2", "d3"]),
        (None, QueryOptions(order=[OrderSpec(field="metadata.rank", direction="asc", nulls="last")]),
         ["d0", "d1", "d2", "d3", "d4"]),
        (F.eq("metadata.topic", "animals"), QueryOptions(order_by="metadata.rank", order_desc=True, limit=2),
         ["d3", "d1"]),
        (F.eq("metadata.topic", "animals"), QueryOptions(order_by="metadata.rank", limit=2, offset=1), ["d1", "d3"]),
        (F.eq("id", "d2"), None, ["d2"]),
        (F.nin("id", ["d0", "d1"]), QueryOptions(order_by="metadata.rank"), ["d2", "d3", "d4"]),
    ],
)
async def test_retrieval_by_filters_and_options(fulltext, filters, options, expected):
    assert ids(await fulltext.retrieve(filters=filters, options=options)) == expected


async def test_include_fields_and_an_id_filter(store, fulltext):
    found = await fulltext.retrieve(filters=F.eq("id", "d1"), options=QueryOptions(include_fields=["metadata.title"]))
    assert [(c.id, c.content, c.metadata) for c in found] == [("d1", "", {"title": "Quick dog"})]
    assert await store.get_size(F.eq("id", "d1")) == 1
    with pytest.raises(ValueError, match="Unsupported query option 'search_fields'"):
        await fulltext.retrieve(options=QueryOptions(search_fields=["text"]))


async def test_a_refused_query_raises_instead_of_answering_nothing(engine, fulltext, S, caplog):
    with caplog.at_level(logging.ERROR):
        with pytest.raises(engine.api_error, match="(?i)result window is too large"):
            await fulltext.retrieve(options=QueryOptions(limit=10, offset=10_000))
        with pytest.raises(engine.api_error):
            await fulltext.retrieve(S.BM25, query="quick", options=QueryOptions(limit=10, offset=10_000))
    assert any(r.getMessage().startswith("Error during DSL search: ") for r in caplog.records)


async def test_a_missing_index_answers_nothing(engine, engine_client, S):
    cap = engine.store_on(engine_client, index_name()).with_fulltext().fulltext
    assert await cap.retrieve() == []
    assert await cap.retrieve(S.BM25, query="fox") == []


@pytest.mark.parametrize("encrypt_first", [True, False], ids=["before", "after"])
async def test_encryption_stores_ciphertext_and_returns_plaintext(store, engine_client, encrypt_first):
    encryptor = AESGCMEncryptor(os.urandom(32))
    if encrypt_first:
        store.with_encryption(encryptor, ["content", "metadata.secret"]).with_fulltext()
    else:
        store.with_fulltext().with_encryption(encryptor, {"content", "metadata.secret"})
    await store.fulltext.create(Chunk(id="s", content="plain words", metadata={"secret": "hidden", "open": "o"}))
    raw = (await engine_client.get(index=store.index_name, id="s"))["_source"]
    assert raw["text"] != "plain words" and raw["metadata"]["secret"] != "hidden" and raw["metadata"]["open"] == "o"
    [back] = await store.fulltext.retrieve(filters=F.eq("id", "s"))
    assert (back.content, back.metadata) == ("plain words", {"secret": "hidden", "open": "o"})


# --- strategies ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("query", "filters", "options", "expected"),
    [
        ("quick", None, None, {"d0", "d1", "d4"}),
        ("quick", F.eq("metadata.topic", "animals"), None, {"d0", "d1"}),
        ("bread", None, QueryOptions(search_fields=["metadata.title"]), {"d2"}),
        ("fuchs", F.eq("metadata.lang", "de"), QueryOptions(search_fields=["text", "metadata.title"]), {"d3"}),
        ("quick", F.eq("metadata.topic", "food"), QueryOptions(search_fields=["metadata.title^3", "text"]), {"d4"}),
        ("quick", None, QueryOptions(search_fields=["text"], limit=1, order_by="metadata.rank"), {"d0"}),
    ],
)
async def test_bm25(fulltext, S, query, filters, options, expected):
    assert set(ids(await fulltext.retrieve(S.BM25, query=query, filters=filters, options=options))) == expected


async def test_bm25_ranks_by_the_boosted_field(fulltext, S):
    found = ids(await fulltext.retrieve(S.BM25, query="dog",
                                        options=QueryOptions(search_fields=["metadata.title^10", "text"])))
    assert found[0] == "d1" and set(found) == {"d0", "d1"}


async def test_bm25_extra_body_and_its_refusals(fulltext, S):
    found = await fulltext.retrieve(S.BM25, query="quick", extra_body={"collapse": {"field": "metadata.topic.keyword"}})
    assert sorted(c.metadata["topic"] for c in found) == ["animals", "food"]
    assert len(await fulltext.retrieve(S.BM25, query="quick", extra_body={})) == 3
    for body, text in [({"size": 5}, r"\['size'\]"), ({"from": 1, "query": {}}, r"\['from', 'query'\]"),
                       ("size", "must be a dictionary")]:
        with pytest.raises(ValueError, match=text):
            await fulltext.retrieve(S.BM25, query="quick", extra_body=body)
    with pytest.raises(ValueError, match="extra_body is only supported for BM25"):
        await fulltext.retrieve(extra_body={"collapse": {"field": "metadata.topic"}})
    for k1, b in [(1.2, None), (None, 0.5), (0, None)]:
        with pytest.raises(ValueError, match="similarity settings"):
            await fulltext.retrieve(S.BM25, query="quick", k1=k1, b=b)


async def test_queries_the_strategies_require(fulltext, S):
    for strategy in (S.BM25, S.AUTOCOMPLETE, S.AUTOSUGGEST, S.SHINGLES):
        with pytest.raises(ValueError, match=f"^Query is required for {strategy.value} search$"):
            await fulltext.retrieve(strategy, query="")
    with pytest.raises(ValueError, match="Unsupported query strategy: nearest"):
        await fulltext.retrieve("nearest", query="x")
    with pytest.raises(ValueError, match="not supported by _retrieve"):
        await fulltext._retrieve(strategy=S.AUTOCOMPLETE, query="x")


async def test_autocomplete_with_contexts(fulltext, S):
    assert await fulltext.retrieve(S.AUTOCOMPLETE, query="qui", field="metadata.suggest",
                                   filter_query={"lang": ["en"]}) == ["Quick dog", "Quick fox", "Quick recipes"]
    # fuzzy by one edit, narrowed to the German documents
    assert await fulltext.retrieve(S.AUTOCOMPLETE, query="schm", field="metadata.suggest",
                                   filter_query={"lang": ["de"]}) == ["Schneller Fuchs"]
    assert await fulltext.retrieve(S.AUTOCOMPLETE, query="qui", field="metadata.suggest", size=1,
                                   filter_query={"lang": ["en"]}) == ["Quick dog"]
    with pytest.raises(ValueError, match="filter_query"):
        await fulltext.retrieve(S.AUTOCOMPLETE, query="qui", field="metadata.suggest", filters=F.eq("metadata.lang", "en"))
    with pytest.raises(TypeError):
        await fulltext.retrieve(S.AUTOCOMPLETE, query="qui")  # no field


async def test_autosuggest_buckets_with_a_filter(fulltext, S, caplog):
    suggest = dict(search_fields=["text", "metadata.title"], autocomplete_field="metadata.title.keyword")
    assert sorted(await fulltext.retrieve(S.AUTOSUGGEST, query="quic", **suggest)) == [
        "Quick dog", "Quick fox", "Quick recipes"]
    assert await fulltext.retrieve(S.AUTOSUGGEST, query="quic", filters=F.eq("metadata.topic", "food"),
                                   **suggest) == ["Quick recipes"]
    with caplog.at_level(logging.WARNING):
        assert await fulltext.retrieve(S.AUTOSUGGEST, query="qu", **suggest) == []
    assert "is less than minimum required length 3" in caplog.records[-1].getMessage()
    with pytest.raises(TypeError):
        await fulltext.retrieve(S.AUTOSUGGEST, query="quic", filter_query={"lang": ["en"]}, **suggest)


async def test_shingles_deduplicated_with_a_filter(fulltext, S):
    # a second document with the same text: its fragment comes back once
    await fulltext.create(Chunk(id="copy", content=DOCS[1][1], metadata={"title": "Copy", "topic": "copies"}))
    everything = await fulltext.retrieve(S.SHINGLES, query="quick brown", field="text.shingles")
    assert len(everything) == len(set(everything))
    assert {"The quick brown fox jumps over the lazy dog", "A quick brown dog sleeps in the sun"} <= set(everything)
    narrowed = await fulltext.retrieve(S.SHINGLES, query="quick brown", field="text.shingles",
                                       filters=F.in_("metadata.title", ["Quick dog", "Copy"]))
    assert narrowed == ["A quick brown dog sleeps in the sun"]
    assert await fulltext.retrieve(S.SHINGLES, query="x" * 31, field="text.shingles") == []


async def test_fuzzy_finds_a_typo(fulltext):
    assert set(ids(await fulltext.retrieve_fuzzy("quikc", max_distance=2))) == {"d0", "d1", "d4"}
    assert ids(await fulltext.retrieve_fuzzy("quikc", max_distance=2, filters=F.eq("metadata.topic", "food"))) == ["d4"]
    assert len(await fulltext.retrieve_fuzzy("quikc", options=QueryOptions(limit=1))) == 1
    assert await fulltext.retrieve_fuzzy("quikc", max_distance=0) == []
    assert await fulltext.retrieve_fuzzy("") == []
