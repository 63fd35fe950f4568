"""The Neo4j server of scripts/engines/neo4j: what the graph back ends rely on."""

import pytest

from .support import engine_info

pytestmark = pytest.mark.engine("neo4j")

PEOPLE = [
    {"name": "ada", "bio": "wrote the first program for an analytical engine", "emb": [1.0, 0.0, 0.0]},
    {"name": "alan", "bio": "broke ciphers and defined computable numbers", "emb": [0.9, 0.1, 0.0]},
    {"name": "grace", "bio": "built the first compiler", "emb": [0.0, 0.0, 1.0]},
]


async def _write_people(tx, people):
    await tx.run("UNWIND $people AS p CREATE (:Person {name: p.name, bio: p.bio, emb: p.emb})", people=people)
    result = await tx.run(
        "MATCH (a:Person {name: 'ada'}), (b:Person) WHERE b.name <> 'ada' "
        "CREATE (a)-[r:KNOWS {since: 1843}]->(b) RETURN count(r) AS n"
    )
    return (await result.single())["n"]


async def _read_neighbours(tx, name):
    result = await tx.run(
        "MATCH (:Person {name: $name})-[:KNOWS]->(b) RETURN b.name AS name ORDER BY name", name=name
    )
    return [record["name"] async for record in result]


async def test_read_and_write_transactions(neo4j_driver):
    async with neo4j_driver.session(database="neo4j") as session:
        assert await session.execute_write(_write_people, PEOPLE) == 2
        assert await session.execute_read(_read_neighbours, "ada") == ["alan", "grace"]
        # A failed write transaction leaves nothing behind.
        async def failing(tx):
            await tx.run("CREATE (:Person {name: 'ghost'})")
            raise RuntimeError("boom")

        with pytest.raises(RuntimeError, match="boom"):
            await session.execute_write(failing)
    records, _, _ = await neo4j_driver.execute_query("MATCH (p:Person) RETURN count(p) AS n")
    assert records[0]["n"] == 3


async def test_wrong_password_is_refused(neo4j_driver):
    import neo4j

    info = engine_info("neo4j")
    async with neo4j.AsyncGraphDatabase.driver(info["uri"], auth=(info["user"], "not-the-password")) as other:
        with pytest.raises(neo4j.exceptions.AuthError):
            await other.verify_connectivity()


async def test_vector_and_fulltext_indexes(neo4j_driver):
    await neo4j_driver.execute_query("UNWIND $people AS p CREATE (:Person {name: p.name, bio: p.bio, emb: p.emb})",
                                     people=PEOPLE)
    await neo4j_driver.execute_query(
        "CREATE VECTOR INDEX person_emb IF NOT EXISTS FOR (p:Person) ON p.emb "
        "OPTIONS {indexConfig: {`vector.dimensions`: 3, `vector.similarity_function`: 'cosine'}}"
    )
    await neo4j_driver.execute_query("CREATE FULLTEXT INDEX person_bio IF NOT EXISTS FOR (p:Person) ON EACH [p.bio]")
    await neo4j_driver.execute_query("CALL db.awaitIndexes(60)")

    records, _, _ = await neo4j_driver.execute_query(
        "CALL db.index.vector.queryNodes('person_emb', 2, $q) YIELD node, score "
        "RETURN node.name AS name, score", q=[1.0, 0.05, 0.0]
    )
    assert [r["name"] for r in records] == ["ada", "alan"]
    assert records[0]["score"] > records[1]["score"] > 0.9

    records, _, _ = await neo4j_driver.execute_query(
        "CALL db.index.fulltext.queryNodes('person_bio', 'compiler OR ciphers') YIELD node, score "
        "RETURN node.name AS name ORDER BY name"
    )
    assert [r["name"] for r in records] == ["alan", "grace"]


async def test_apoc_meta(neo4j_driver):
    if not engine_info("neo4j").get("apoc"):
        pytest.skip("this server runs without APOC")
    await neo4j_driver.execute_query(
        "CREATE (:Person {name: 'ada', born: 1815})-[:WROTE]->(:Note {title: 'G'})"
    )
    records, _, _ = await neo4j_driver.execute_query("RETURN apoc.version() AS v")
    assert records[0]["v"].startswith("5.")
    records, _, _ = await neo4j_driver.execute_query(
        "CALL apoc.meta.data() YIELD label, property, type, elementType "
        "WHERE elementType = 'node' RETURN label, property, type ORDER BY label, property"
    )
    facts = {(r["label"], r["property"], r["type"]) for r in records}
    assert {("Person", "name", "STRING"), ("Person", "born", "INTEGER"), ("Note", "title", "STRING")} <= facts
    records, _, _ = await neo4j_driver.execute_query("CALL apoc.meta.schema() YIELD value RETURN value")
    schema = records[0]["value"]
    assert schema["Person"]["relationships"]["WROTE"]["direction"] == "out"
