"""The Chroma engine answers what the Chroma back ends need, through each of
its three clients (HTTP with a token, in-memory, persistent): metadata `where`
filters, `where_document` `$contains`, `get` pages with limit and offset,
queries by embedding, upserts and deletes; the server refuses a wrong token."""

import secrets

import pytest

from engines.support import client_library

pytestmark = pytest.mark.engine("chroma")

IDS = ["a", "b", "c", "d"]
DOCS = ["the quick brown fox", "lazy dogs sleep", "a fox and a dog", "nothing here"]
METAS = [{"lang": "en", "n": 1, "tag": "x"}, {"lang": "en", "n": 2, "tag": "y"},
         {"lang": "de", "n": 3, "tag": "x"}, {"lang": "fr", "n": 4, "tag": "z"}]
EMBEDDINGS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.7, 0.7, 0.0], [0.0, 0.0, 1.0]]


@pytest.fixture(params=["chroma_http_client", "chroma_memory_client", "chroma_persistent_client"],
                ids=["http", "memory", "persistent"])
def chroma_client(request):
    return request.getfixturevalue(request.param)


def test_filters_pages_queries_and_writes(chroma_client):
    collection = chroma_client.create_collection(
        f"vorn-test-{secrets.token_hex(4)}", embedding_function=None, metadata={"hnsw:space": "cosine"})
    collection.add(ids=IDS, documents=DOCS, metadatas=METAS, embeddings=EMBEDDINGS)
    assert collection.count() == 4

    def ids(result):
        return sorted(result["ids"])

    assert ids(collection.get(where={"lang": "en"})) == ["a", "b"]
    assert ids(collection.get(where={"$and": [{"n": {"$gte": 2}}, {"tag": {"$in": ["x", "z"]}}]})) == ["c", "d"]
    assert ids(collection.get(where_document={"$contains": "fox"})) == ["a", "c"]
    assert ids(collection.get(where={"lang": {"$ne": "de"}}, where_document={"$contains": "fox"})) == ["a"]

    pages = [collection.get(limit=2, offset=offset, include=[])["ids"] for offset in (0, 2, 4)]
    assert [len(page) for page in pages] == [2, 2, 0]
    assert sorted(pages[0] + pages[1]) == IDS

    got = collection.get(ids=["c"], include=["documents", "metadatas", "embeddings"])
    assert got["documents"] == [DOCS[2]] and got["metadatas"] == [METAS[2]]
    assert list(got["embeddings"][0]) == pytest.approx(EMBEDDINGS[2])

    found = collection.query(query_embeddings=[[1.0, 0.1, 0.0]], n_results=3,
                             include=["distances", "documents"])
    assert found["ids"][0] == ["a", "c", "b"]
    assert found["distances"][0] == sorted(found["distances"][0])
    filtered = collection.query(query_embeddings=[[1.0, 0.1, 0.0]], n_results=3,
                                where={"lang": "en"}, where_document={"$contains": "dogs"})
    assert filtered["ids"][0] == ["b"]

    collection.upsert(ids=["b", "e"], documents=["lazy cats sleep", "new one"],
                      metadatas=[{"lang": "en", "n": 20, "tag": "y"}, {"lang": "it", "n": 5, "tag": "x"}],
                      embeddings=[[0.0, 1.0, 0.0], [0.5, 0.5, 0.5]])
    assert ids(collection.get(where_document={"$contains": "cats"})) == ["b"]
    assert ids(collection.get(where={"n": {"$gt": 4}})) == ["b", "e"]
    collection.delete(where={"tag": "x"})
    assert ids(collection.get()) == ["b", "d"]
    collection.delete(ids=["d"])
    assert collection.count() == 1


def test_server_requires_the_token(chroma_info, chroma_http_client):
    chromadb = client_library("chroma", "chromadb", "chromadb==1.5.9")
    settings = chromadb.config.Settings(anonymized_telemetry=False)
    for headers in ({chroma_info["header"]: "wrong-token"}, {}):
        with pytest.raises(chromadb.errors.ChromaAuthError):
            # The client asks the server who it is as it is created.
            chromadb.HttpClient(host=chroma_info["host"], port=chroma_info["port"],
                                headers=headers, settings=settings).list_collections()
    assert isinstance(chroma_http_client.list_collections(), list)
