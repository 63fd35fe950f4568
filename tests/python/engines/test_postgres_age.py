"""The PostgreSQL engine with AGE answers what the graph-RAG store's framework
needs: Cypher over nodes and edges on a graph, pgvector's type, the session
settings of a test's database, and password logins on 127.0.0.1."""

import pytest

from engines.support import client_library

pytestmark = pytest.mark.engine("postgres-age")


async def test_session_settings_of_a_test_database(postgres_age_conn):
    assert (await postgres_age_conn.fetchval("SHOW search_path")).startswith("ag_catalog")
    assert await postgres_age_conn.fetchval("SHOW session_preload_libraries") == "age"
    versions = dict(await postgres_age_conn.fetch("SELECT extname, extversion FROM pg_extension"))
    assert versions["age"] == "1.7.0" and "vector" in versions
    assert await postgres_age_conn.fetchval("SELECT inet_server_addr()::text") == "127.0.0.1/32"


async def test_cypher_matches_over_edges(postgres_age_conn):
    conn = postgres_age_conn
    await conn.execute("SELECT create_graph('files')")
    await conn.execute("SELECT * FROM cypher('files', $$ CREATE (:N {id: 'f'})-[:E {source_id: 'f'}]->(:N {id: 'c1'}), "
                       "(:N {id: 'f2'})-[:E {source_id: 'f2'}]->(:N {id: 'c2'}) $$) AS (x agtype)")
    rows = await conn.fetch("SELECT * FROM cypher('files', $$ MATCH (a {id: 'f'})-[e]->(b) "
                            "RETURN b.id, e.source_id $$) AS (b agtype, s agtype)")
    assert [(r["b"], r["s"]) for r in rows] == [('"c1"', '"f"')]
    await conn.execute("SELECT * FROM cypher('files', $$ MATCH (a {id: 'f'}) DETACH DELETE a $$) AS (x agtype)")
    assert await conn.fetchval("SELECT count(*) FROM cypher('files', $$ MATCH ()-[e]->() RETURN e $$) "
                               "AS (e agtype)") == 1


async def test_vector_distance_and_wrong_password(postgres_age_database, postgres_age_conn):
    assert await postgres_age_conn.fetchval("SELECT '[1,0]'::public.vector <=> '[0,1]'::public.vector") == 1.0
    asyncpg = client_library("postgres-age", "asyncpg", "asyncpg==0.32.0")
    with pytest.raises(asyncpg.InvalidPasswordError):
        await asyncpg.connect(**{**postgres_age_database.connect_kwargs(), "password": "wrong"})
