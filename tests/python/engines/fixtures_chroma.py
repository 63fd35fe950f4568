"""Fixtures of the Chroma engine: the HTTP client on the started server (with
its token header), an in-memory client and a persistent client on the test's
own folder. Collections a smoke test creates ("vorn-test-..." names) are
deleted afterwards; nothing else, since other runs share the engine.

Chroma's clients are synchronous. Telemetry is switched off, and tests pass
their own embeddings: the default embedding function would fetch a model
from the network at first use."""

import pytest

from engines.support import client_library, engine_info, unavailable

CHROMADB = "chromadb==1.5.9"


def _settings(chromadb, **extra):
    return chromadb.config.Settings(anonymized_telemetry=False, **extra)


# The smoke tests name their collections with this prefix; only those are
# removed afterwards (other test runs share the server and the in-memory store).
SMOKE_PREFIX = "vorn-test-"


def _cleanup(client, before):
    for collection in client.list_collections():
        if collection.name not in before and collection.name.startswith(SMOKE_PREFIX):
            client.delete_collection(collection.name)


@pytest.fixture
def chroma_info() -> dict:
    """Connection facts of the server: "host", "port", "token", "header"."""
    return engine_info("chroma")


@pytest.fixture
def chroma_http_client(chroma_info):
    """`chromadb.HttpClient` sending the token in the server's header."""
    chromadb = client_library("chroma", "chromadb", CHROMADB)
    try:
        client = chromadb.HttpClient(host=chroma_info["host"], port=chroma_info["port"],
                                     headers={chroma_info["header"]: chroma_info["token"]},
                                     settings=_settings(chromadb))
        before = {c.name for c in client.list_collections()}
    except Exception as exc:  # the client raises plain exceptions for HTTP failures
        unavailable("chroma", f"no answer on {chroma_info['host']}:{chroma_info['port']}: {exc}")
    yield client
    _cleanup(client, before)


@pytest.fixture
def chroma_memory_client():
    """`chromadb.Client`, in memory (shared by every such client of the process)."""
    chromadb = client_library("chroma", "chromadb", CHROMADB)
    client = chromadb.Client(_settings(chromadb))
    before = {c.name for c in client.list_collections()}
    yield client
    _cleanup(client, before)


@pytest.fixture
def chroma_persistent_client(tmp_path):
    """`chromadb.PersistentClient` on a folder of the test's own."""
    chromadb = client_library("chroma", "chromadb", CHROMADB)
    client = chromadb.PersistentClient(path=str(tmp_path / "chroma"), settings=_settings(chromadb))
    yield client
    _cleanup(client, set())
