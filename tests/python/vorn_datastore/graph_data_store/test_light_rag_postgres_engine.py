"""The LightRAG store on PostgreSQL end to end, on the postgres-age engine
(AGE and pgvector): the framework's four PostgreSQL storages, a given
framework object and one the store builds itself."""

import asyncio
import os

import pytest
from lightrag import LightRAG

from light_rag_support import EmptyExtractionLM, LockedEMInvoker, em_invoker, tokenizer
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import LightRAGPostgresDataStore
from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter
from vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter import LightRAGLMInvokerAdapter

VARIABLES = ["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DATABASE",
             "POSTGRES_WORKSPACE"]
STORAGES = {"graph_storage": "PGGraphStorage", "vector_storage": "PGVectorStorage", "kv_storage": "PGKVStorage",
            "doc_status_storage": "PGDocStatusStorage"}
CHUNKS = [Chunk(id="c1", content="Ada writes the engine notes."), Chunk(id="c2", content="Ben reads them twice."),
          Chunk(id="c3", content="Cleo files the second report.")]



@pytest.fixture(autouse=True)
def private_temporary_files(tmp_path, monkeypatch):
    """The stores' working directories land in the test's own folder."""
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))


@pytest.fixture
async def framework_objects():
    """Framework objects whose storages the test starts: finalized afterwards,
    which closes the framework's process-wide connection pool before the
    test's database is dropped."""
    made = []
    yield made
    for instance in made:
        await instance.finalize_storages()


@pytest.fixture
def host_environment(postgres_age_database, monkeypatch):
    """The host's own settings for the framework: the test's database."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name, value in postgres_age_database.environment().items():
        monkeypatch.setenv(name, value)
    return postgres_age_database


@pytest.fixture
def given_store(host_environment, framework_objects, tmp_path):
    """Builds stores over framework objects the host made on the four
    PostgreSQL storages (each in a workspace of its own)."""
    def build(workspace="given"):
        instance = LightRAG(working_dir=str(tmp_path / workspace), workspace=workspace,
                            embedding_func=LightRAGEMInvokerAdapter(em_invoker()),
                            llm_model_func=LightRAGLMInvokerAdapter(EmptyExtractionLM()), tokenizer=tokenizer(),
                            **STORAGES)
        framework_objects.append(instance)
        return LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), instance=instance)

    return build


def F(file_id):
    """The graph node id of a file record."""
    return f"__FILE__:{file_id}"


def C(chunk_id):
    """The graph node id of a chunk record."""
    return f"__CHUNK__:{chunk_id}"


async def documents(store, ids):
    found = await store.instance.full_docs.get_by_ids(ids)
    return [None if doc is None else doc["content"] for doc in found]


async def graph_rows(conn, store, ids):
    """The (entity_id, entity_type, source_id) of the AGE graph's nodes with those ids."""
    graph = store.instance.chunk_entity_relation_graph.graph_name
    rows = await conn.fetch(
        f"SELECT * FROM cypher('{graph}', $$ MATCH (n) RETURN n.entity_id, n.entity_type, n.source_id $$) "
        "AS (id agtype, type agtype, source agtype)")
    found = {(r["id"].strip('"'), r["type"].strip('"'), None if r["source"] is None else r["source"].strip('"'))
             for r in rows}
    return {row for row in found if row[0] in ids}


async def graph_edges(conn, store):
    graph = store.instance.chunk_entity_relation_graph.graph_name
    rows = await conn.fetch(
        f"SELECT * FROM cypher('{graph}', $$ MATCH (a)-[e]->(b) RETURN a.entity_id, b.entity_id, e.source_id $$) "
        "AS (a agtype, b agtype, s agtype)")
    return sorted(tuple(v.strip('"') for v in (r["a"], r["b"], r["s"])) for r in rows)


async def test_given_instance_insert_map_and_delete_a_file(given_store, postgres_age_conn):
    store = given_store()
    await store.insert(CHUNKS)
    assert store.is_initialized is True
    assert await documents(store, ["c1", "c2", "c3"]) == [c.content for c in CHUNKS]

    await store.map_file_id_to_chunk_ids_using_graph("file-a", ["c1", "c2"])
    await store.map_file_id_to_chunk_ids_using_graph("file-b", ["c3"])
    assert await graph_rows(postgres_age_conn, store, {F("file-a"), C("c1"), C("c2")}) == {
        (F("file-a"), "__FILE__", None), (C("c1"), "__CHUNK__", "file-a"), (C("c2"), "__CHUNK__", "file-a")}
    assert await graph_edges(postgres_age_conn, store) == [
        (F("file-a"), C("c1"), "file-a"), (F("file-a"), C("c2"), "file-a"), (F("file-b"), C("c3"), "file-b")]

    await store.delete_by_document_id("file-a")
    assert await documents(store, ["c1", "c2", "c3"]) == [None, None, CHUNKS[2].content]
    assert await graph_rows(postgres_age_conn, store, {F("file-a"), C("c1"), C("c2"), F("file-b"), C("c3")}) == {
        (F("file-b"), "__FILE__", None), (C("c3"), "__CHUNK__", "file-b")}
    assert await graph_edges(postgres_age_conn, store) == [(F("file-b"), C("c3"), "file-b")]


async def test_refused_deletion_raises_and_keeps_the_graph_records(given_store, postgres_age_conn):
    from lightrag.kg.shared_storage import get_namespace_data

    store = given_store()
    await store.insert(CHUNKS[:2])
    await store.map_file_id_to_chunk_ids_using_graph("file-a", ["c1", "c2"])
    status = await get_namespace_data("pipeline_status", workspace=store.instance.workspace)
    status["busy"] = True
    try:
        with pytest.raises(ValueError, match="Failed to delete chunk c1 in LightRAG: not_allowed"):
            await store.delete_by_document_id("file-a")
    finally:
        status["busy"] = False
    assert await documents(store, ["c1", "c2"]) == [CHUNKS[0].content, CHUNKS[1].content]
    assert len(await graph_rows(postgres_age_conn, store, {F("file-a"), C("c1"), C("c2")})) == 3
    await store.delete_by_chunk_id("c1")
    assert await documents(store, ["c1"]) == [None]


async def test_fresh_store_queries_and_first_inserts_initialise_once(given_store, host_environment):
    store = given_store("fresh")
    answer = await store.query("Who writes the notes?")
    assert isinstance(answer, str) and store.is_initialized is True

    other = given_store("once")
    runs = []
    original = other.instance.initialize_storages

    async def counted():
        runs.append(dict(os.environ))
        await original()

    other.instance.initialize_storages = counted
    await asyncio.gather(*(other.insert([Chunk(id=f"n{i}", content=f"note number {i}")]) for i in range(10)))
    assert len(runs) == 1
    assert sorted(await documents(other, [f"n{i}" for i in range(10)])) == sorted(f"note number {i}" for i in range(10))
    # no block of default settings over the host's own: the storages saw the host's database
    assert runs[0]["POSTGRES_DATABASE"] == host_environment.database and "POSTGRES_WORKSPACE" not in runs[0]


@pytest.fixture
def clean_environment(postgres_age_database, monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return postgres_age_database


async def test_store_built_without_instance_runs_end_to_end(clean_environment, postgres_age_conn):
    db = clean_environment
    store = LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), postgres_db_host=db.host,
                                      postgres_db_port=db.port, postgres_db_user=db.user,
                                      postgres_db_password=db.password, postgres_db_name=db.database,
                                      postgres_db_workspace="built", tokenizer=tokenizer())
    try:
        assert all(os.environ.get(name) is None for name in VARIABLES)
        assert os.path.basename(store.instance.working_dir).startswith("lightrag_cache_")
        await store.insert(CHUNKS)
        assert all(os.environ.get(name) is None for name in VARIABLES)
        # the framework works with a field-wise replacement of the adapter: it was probed, on the same invoker
        assert store.instance.embedding_func.embedding_dim == 8
        assert store.instance.embedding_func._em_invoker is store.em_invoker_adapter._em_invoker
        await store.map_file_id_to_chunk_ids_using_graph("file-a", ["c1", "c2"])
        assert await graph_rows(postgres_age_conn, store, {F("file-a"), C("c1"), C("c2")}) == {
            (F("file-a"), "__FILE__", None), (C("c1"), "__CHUNK__", "file-a"), (C("c2"), "__CHUNK__", "file-a")}
        assert store.instance.chunk_entity_relation_graph.graph_name.startswith("built")
        assert isinstance(await store.query("Who reads?"), str)

        await store.delete_by_chunk_id("c3")
        await store.delete_by_document_id("file-a")
        assert await documents(store, ["c1", "c2", "c3"]) == [None, None, None]
        assert await graph_rows(postgres_age_conn, store, {F("file-a"), C("c1"), C("c2")}) == set()
    finally:
        await store.instance.finalize_storages()


async def test_failed_initialisation_restores_the_environment(clean_environment, monkeypatch):
    db = clean_environment
    monkeypatch.setenv("POSTGRES_PASSWORD", "hosts-own")
    store = LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), postgres_db_host=db.host,
                                      postgres_db_port=db.port, postgres_db_user=db.user,
                                      postgres_db_password="wrong", postgres_db_name=db.database,
                                      tokenizer=tokenizer())
    import asyncpg

    with pytest.raises(asyncpg.InvalidPasswordError):
        await store.insert(CHUNKS[:1])
    assert store.is_initialized is False
    assert {name: os.environ.get(name) for name in VARIABLES} == {
        **{name: None for name in VARIABLES}, "POSTGRES_PASSWORD": "hosts-own"}


@pytest.mark.parametrize("given_instance", [False, True], ids=["store-built", "host-built"])
async def test_an_invoker_that_cannot_be_copied_reaches_the_framework_uncopied(
        given_instance, host_environment, framework_objects, tmp_path):
    invoker = LockedEMInvoker()
    if given_instance:
        instance = LightRAG(working_dir=str(tmp_path / "locked"), workspace="locked",
                            embedding_func=LightRAGEMInvokerAdapter(invoker),
                            llm_model_func=LightRAGLMInvokerAdapter(EmptyExtractionLM()), tokenizer=tokenizer(),
                            **STORAGES)
        store = LightRAGPostgresDataStore(EmptyExtractionLM(), invoker, instance=instance)
    else:
        store = LightRAGPostgresDataStore(EmptyExtractionLM(), invoker, postgres_db_host=host_environment.host,
                                          postgres_db_port=host_environment.port,
                                          postgres_db_user=host_environment.user,
                                          postgres_db_password=host_environment.password,
                                          postgres_db_name=host_environment.database,
                                          postgres_db_workspace="locked", tokenizer=tokenizer())
    framework_objects.append(store.instance)
    await store.insert(CHUNKS[:1])
    assert await documents(store, ["c1"]) == [CHUNKS[0].content]
    assert store.instance.embedding_func._em_invoker is invoker
    assert invoker.calls and invoker.copies == 0


async def test_file_and_chunk_records_leave_entities_of_the_same_name_alone(given_store, postgres_age_conn):
    store = given_store()
    graph = store.instance.chunk_entity_relation_graph
    await store.insert(CHUNKS[:1])
    # entities as the framework's extraction writes them, named like the file and the chunk
    for name in ("file-a", "c1"):
        await graph.upsert_node(name, {"entity_id": name, "entity_type": "person", "source_id": "chunk-x",
                                       "description": f"{name} is a person"})
    await store.map_file_id_to_chunk_ids_using_graph("file-a", ["c1"])
    entities = {("file-a", "person", "chunk-x"), ("c1", "person", "chunk-x")}
    assert await graph_rows(postgres_age_conn, store, {"file-a", "c1"}) == entities

    await store.delete_by_document_id("file-a")
    assert await documents(store, ["c1"]) == [None]
    assert await graph_rows(postgres_age_conn, store, {"file-a", "c1", F("file-a"), C("c1")}) == entities


async def test_deleting_a_file_not_recorded_is_a_no_op(given_store, postgres_age_conn):
    store = given_store()
    await store.insert(CHUNKS)
    await store.map_file_id_to_chunk_ids_using_graph("file-a", ["c1"])
    assert await store.delete_by_document_id("never-recorded") is None
    await store.delete_by_document_id("file-a")
    assert await store.delete_by_document_id("file-a") is None  # deleted already
    assert await documents(store, ["c1", "c2", "c3"]) == [None, CHUNKS[1].content, CHUNKS[2].content]


async def test_records_of_the_bare_id_form_are_deleted_too(given_store, postgres_age_conn):
    store = given_store()
    graph = store.instance.chunk_entity_relation_graph
    await store.insert(CHUNKS)
    # the layout written before file and chunk ids had their own kind
    await graph.upsert_node("file-o", {"entity_id": "file-o", "entity_type": "__FILE__"})
    for chunk_id in ("c1", "c2"):
        await graph.upsert_node(chunk_id, {"entity_id": chunk_id, "entity_type": "__CHUNK__", "source_id": "file-o"})
        await graph.upsert_edge("file-o", chunk_id, {"source_id": "file-o"})
    # an entity the framework linked to the old file record is not one of the file's chunks
    await graph.upsert_node("Ada", {"entity_id": "Ada", "entity_type": "person", "source_id": "chunk-x"})
    await graph.upsert_edge("file-o", "Ada", {"source_id": "chunk-x"})

    await store.delete_by_document_id("file-o")
    assert await documents(store, ["c1", "c2", "c3"]) == [None, None, CHUNKS[2].content]
    assert await graph_rows(postgres_age_conn, store, {"file-o", "c1", "c2", "Ada"}) == {("Ada", "person", "chunk-x")}
