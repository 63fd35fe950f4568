"""The Milvus hybrid capability without an engine: the shapes of embedding
results it accepts, the dense lengths it learns and checks, weight
normalisation, hit conversion, search requests and the configuration views."""

import pytest

pytest.importorskip("pymilvus")

from fake_invokers import FakeEMInvoker  # noqa: E402
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig  # noqa: E402
from vorn_datastore.data_store.milvus.hybrid import INDEX_PARAMS_MAP, MilvusHybridCapability  # noqa: E402


def fulltext(field="content", **kw):
    return SearchConfig(search_type=HybridSearchType.FULLTEXT, field=field, **kw)


def vector(field, invoker, **kw):
    return SearchConfig(search_type=HybridSearchType.VECTOR, field=field, em_invoker=invoker, **kw)


def capability(config=None, **kw):
    return MilvusHybridCapability("shapes", object(), "http://127.0.0.1:1",
                                  [fulltext()] if config is None else config, **kw)


SINGLE = [
    ("flat", [0.5, 0.25, 0.125], [0.5, 0.25, 0.125]),
    ("nested", [[0.5, 0.25]], [0.5, 0.25]),
    ("tuple", (3.0, 4.0), [3.0, 4.0]),
    ("nested tuple", ([1, 2],), [1, 2]),
]


@pytest.mark.parametrize("result, expected", [c[1:] for c in SINGLE], ids=[c[0] for c in SINGLE])
def test_one_text_gives_one_new_list_unchanged(result, expected):
    vector_ = capability()._normalize_single_embedding(result)
    assert vector_ == expected and type(vector_) is list and vector_ is not result


REFUSED = [
    ("two vectors for one text", [[1, 2], [3, 4]], 1, "unexpected number of vectors. Expected 1, got 2."),
    ("flat for three texts", [0.1, 0.2, 0.3], 3, "a single vector for batched input. Expected 3 vectors."),
    ("two vectors for three texts", [[1.0], [2.0]], 3, "unexpected number of vectors. Expected 3, got 2."),
    ("empty", [], 2, "Embedding invoker returned an empty result."),
    ("none", None, 1, "Unsupported embedding result type: NoneType"),
    ("number", 7, 1, "Unsupported embedding result type: int"),
    ("mapping", {"a": 1}, 1, "Unsupported embedding result type: dict"),
    ("text", "abc", 1, "Unsupported embedding result type: str"),
]


@pytest.mark.parametrize("result, count, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_shapes_name_the_fault(result, count, message):
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        capability()._normalize_batch_embeddings(result, count)


def test_a_later_item_that_is_not_a_vector_fails_its_conversion():
    with pytest.raises(TypeError):
        capability()._normalize_batch_embeddings([[1, 2], 3], 2)


def test_dimensions_are_checked_against_each_other_and_the_record():
    cap = capability()
    with pytest.raises(ValueError, match="inconsistent vector lengths for field 'dense'"):
        cap._validate_embedding_dimensions("dense", [[1, 2], [3, 4, 5]])
    cap._validate_embedding_dimensions("dense", [[1, 2, 3]])
    assert cap._vector_dimensions == {}  # checking records nothing
    cap._vector_dimensions["dense"] = 4
    with pytest.raises(ValueError, match="Embedding dimension mismatch for field 'dense'. Expected 4, got 3."):
        cap._validate_embedding_dimensions("dense", [[1, 2, 3]])


async def test_unknown_lengths_are_probed_once_in_order():
    first, second = FakeEMInvoker(3), FakeEMInvoker(5)
    cap = capability([fulltext(), vector("a", first), vector("b", second)])
    await cap._ensure_vector_dimensions()
    assert cap._vector_dimensions == {"a": 3, "b": 5} and first.calls == ["test"] and second.calls == ["test"]
    await cap._ensure_vector_dimensions()
    assert len(first.calls) == 1 and len(second.calls) == 1
    # a configuration without an invoker is refused after the fields before it were learnt
    cap = capability([vector("a", first)])
    cap._config.append(SearchConfig.model_construct(search_type=HybridSearchType.VECTOR, field="b", em_invoker=None,
                                                    weight=1.0, top_k=None, extra_kwargs={}))
    with pytest.raises(ValueError, match="em_invoker is required for VECTOR field 'b'."):
        await cap._ensure_vector_dimensions()
    assert cap._vector_dimensions == {"a": 3}


def test_construction_views_and_index_parameters():
    for empty in ([], None):
        with pytest.raises(ValueError, match="At least one SearchConfig is required for hybrid capability."):
            MilvusHybridCapability("shapes", object(), "http://127.0.0.1:1", empty, default_batch_size=0)
    config = [fulltext(), fulltext("title")]
    cap = capability(config)
    assert [c.field for c in cap.fulltext_configs] == ["content", "title"] and cap.vector_configs == []
    assert cap.fulltext_configs is not cap.fulltext_configs
    config.append(vector("dense", FakeEMInvoker(2)))  # the caller's list itself is kept
    assert [c.field for c in cap.vector_configs] == ["dense"]
    cases = [({}, {"nlist": 128}), ({"index_type": "HNSW"}, {"M": 16, "efConstruction": 100}),
             ({"index_type": "HNSW", "index_params": {}}, {}), ({"index_type": "FLAT"}, {}),
             ({"default_index_params_map": {}}, {"nlist": 128}),
             ({"default_index_params_map": {"FLAT": {"x": 1}}, "index_type": "FLAT"}, {"x": 1})]
    for options, expected in cases:
        assert capability(**options)._resolve_vector_index_params() == expected, options
    assert INDEX_PARAMS_MAP == {"IVF_FLAT": {"nlist": 128}, "HNSW": {"M": 16, "efConstruction": 100}}


def test_weights_are_validated_and_normalised():
    cap = capability()
    assert cap._normalize_hybrid_weights([1.0, 3.0]) == [0.25, 0.75]
    assert cap._normalize_hybrid_weights([2.0, 0.0]) == [1.0, 0.0]
    assert cap._normalize_hybrid_weights([]) == []
    with pytest.raises(ValueError, match="Hybrid weights must be non-negative."):
        cap._normalize_hybrid_weights([1.0, -0.5])
    with pytest.raises(ValueError, match="Hybrid weights must sum to a positive value."):
        cap._normalize_hybrid_weights([0.0, 0.0])


def test_requests_carry_each_branch_field_metric_limit_and_filter():
    from pymilvus import AnnSearchRequest

    inv = FakeEMInvoker(2)
    cap = capability([fulltext(weight=2.0), fulltext("title", top_k=50),
                      vector("dense", inv, weight=3.0, extra_kwargs={"search_params": {"params": {"nprobe": 4}}}),
                      vector("other", inv, extra_kwargs={"search_params": {"metric_type": "L2"}})],
                     distance_metric="COSINE")
    requests, weights = cap._build_fulltext_requests(AnnSearchRequest, "zebra", 'id == "a"', 7)
    assert [(r.anns_field, r.param, r.limit, r.expr, r.data) for r in requests] == [
        ("content_sparse_vector", {"metric_type": "BM25"}, 7, 'id == "a"', ["zebra"]),
        ("title_sparse_vector", {"metric_type": "BM25"}, 50, 'id == "a"', ["zebra"])]
    assert weights == [2.0, 1.0]
    assert cap._build_fulltext_requests(AnnSearchRequest, "", None, 7) == ([], [])
    requests, weights = cap._build_vector_requests(AnnSearchRequest, {"dense": [1.0, 0.0], "unknown": [1.0]}, None, 7)
    assert [(r.anns_field, r.param, r.limit) for r in requests] == [
        ("dense", {"metric_type": "COSINE", "params": {"nprobe": 4}}, 7)]
    assert weights == [3.0]
    requests, _ = cap._build_vector_requests(AnnSearchRequest, {"other": [1.0, 0.0]}, None, 7)
    assert requests[0].param == {"metric_type": "L2"}
    assert cap._update_output_fields() == ["id", "content", "metadata", "title", "dense", "other"]


class ObjectHit:
    def __init__(self, **values):
        self.__dict__.update(values)


HITS = [
    ("integer id", {"id": 7, "distance": 0.5, "entity": {"content": "x", "metadata": {"a": 1}}}, ("7", "x", {"a": 1}, 0.5)),
    ("no distance", {"id": "a", "entity": {"content": "x"}}, ("a", "x", {}, None)),
    ("null metadata", {"id": "a", "distance": 1, "entity": {"content": 3, "metadata": None}}, ("a", "3", {}, 1.0)),
    ("flat mapping", {"id": "a", "distance": 0.25, "content": "flat", "metadata": {"k": "v"}},
     ("a", "flat", {"k": "v"}, 0.25)),
    ("object without entity", ObjectHit(id="a", distance=0.5, entity=None), ("a", "", {}, 0.5)),
]


@pytest.mark.parametrize("hit, expected", [c[1:] for c in HITS], ids=[c[0] for c in HITS])
def test_hits_become_chunks(hit, expected):
    [chunk] = capability()._convert_search_results_to_chunks([[hit]])
    assert (chunk.id, chunk.content, chunk.metadata, chunk.score) == expected


@pytest.mark.parametrize("hit, message", [
    ({"distance": 1.0, "entity": {}}, "Milvus search hit is missing an id."),
    ({"id": "a", "distance": "0.5", "entity": {}}, "Milvus search hit distance must be numeric when present."),
    ({"id": "a", "distance": 0.5, "entity": {"metadata": "text"}}, "Milvus search hit metadata must be a dictionary."),
])
def test_bad_hits_fail_the_whole_conversion(hit, message):
    good = {"id": "ok", "distance": 1.0, "entity": {}}
    with pytest.raises(ValueError, match=message):
        capability()._convert_search_results_to_chunks([[good, hit]])


def test_entities_carry_text_per_fulltext_field_and_vectors_by_chunk_id():
    from vorn_core.schema import Chunk

    cap = capability([fulltext(), fulltext("title"), vector("dense", FakeEMInvoker(2))], query_field="body")
    chunks = [Chunk(id="a", content="alpha", metadata={"k": 1}), Chunk(id="b", content="beta")]
    entities = cap._build_entities(chunks, dense_vectors_by_id={"b": {"dense": [0.0, 1.0]}, "a": {"dense": [1.0, 0.0]}})
    assert entities == [
        {"id": "a", "body": "alpha", "metadata": {"k": 1}, "content": "alpha", "title": "alpha", "dense": [1.0, 0.0]},
        {"id": "b", "body": "beta", "metadata": {}, "content": "beta", "title": "beta", "dense": [0.0, 1.0]}]
    with pytest.raises(ValueError, match="Missing dense vector for chunk 'b' field 'dense'."):
        cap._build_entities(chunks, dense_vectors_by_id={"a": {"dense": [1.0, 0.0]}, "b": {"dense": None}})


def test_module_tables_are_read_at_each_use_so_a_replacement_holds(monkeypatch):
    """The default tables are module constants: a capability reads the one bound
    in its module when it uses it, also after an earlier use read the original."""
    from vorn_datastore.data_store.milvus import hybrid, vector
    from vorn_datastore.data_store.milvus.vector import MilvusVectorCapability

    def dense(metric):
        return MilvusVectorCapability("shapes", object(), "http://127.0.0.1:1", FakeEMInvoker(2), 2,
                                      distance_metric=metric)

    cap = dense("L2")
    assert cap._get_index_params("IVF_FLAT", None) == {"nlist": 128}
    assert cap._get_default_search_params() == {"metric_type": "L2"}
    assert capability()._resolve_vector_index_params() == {"nlist": 128}

    monkeypatch.setattr(vector, "INDEX_PARAMS_MAP", {"IVF_FLAT": {"nlist": 7}})
    monkeypatch.setattr(vector, "DISTANCE_METRIC_CONFIG",
                        {"L2": {"search_params": {"metric_type": "L2", "params": {"nprobe": 3}},
                                "similarity_fn": lambda d: -d}})
    monkeypatch.setattr(hybrid, "INDEX_PARAMS_MAP", {"IVF_FLAT": {"nlist": 9}})
    assert cap._get_index_params("IVF_FLAT", None) == {"nlist": 7}
    assert cap._get_default_search_params() == {"metric_type": "L2", "params": {"nprobe": 3}}
    assert cap._distance_to_similarity(2.0) == -2.0
    assert capability()._resolve_vector_index_params() == {"nlist": 9}
