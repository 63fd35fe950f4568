"""Smoke test of FalkorDB: Cypher writes and reads through the asyncio client,
and read-only queries refusing writes."""

import pytest

try:
    from redis.exceptions import ResponseError
except ImportError:  # the client fixture reports it (a failure in CI)
    pass

pytestmark = pytest.mark.engine("falkordb")


async def test_query_and_read_only_query(falkordb_client):
    graph = falkordb_client.select_graph("smoke")
    created = await graph.query(
        "UNWIND $people AS p CREATE (:Person {name: p.name, age: p.age})",
        {"people": [{"name": "ann", "age": 31}, {"name": "bob", "age": 42}]},
    )
    assert created.nodes_created == 2
    linked = await graph.query(
        "MATCH (a:Person {name: $a}), (b:Person {name: $b}) CREATE (a)-[:KNOWS {since: 2020}]->(b)",
        {"a": "ann", "b": "bob"},
    )
    assert linked.relationships_created == 1

    result = await graph.ro_query(
        "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a.name, b.name, k.since, b.age"
    )
    assert result.result_set == [["ann", "bob", 2020, 42]]
    older = await graph.ro_query(
        "MATCH (p:Person) WHERE p.age > $min RETURN p ORDER BY p.name", {"min": 30}
    )
    assert [row[0].properties["name"] for row in older.result_set] == ["ann", "bob"]
    assert older.result_set[0][0].labels == ["Person"]
    assert "smoke" in await falkordb_client.list_graphs()


@pytest.mark.parametrize(
    "write",
    [
        "CREATE (:Person {name: 'eve'})",
        "MATCH (p:Person) SET p.age = 0",
        "MATCH (p:Person) DELETE p",
    ],
)
async def test_read_only_query_refuses_writes(falkordb_client, write):
    graph = falkordb_client.select_graph("smoke_ro")
    await graph.query("CREATE (:Person {name: 'ann', age: 31})")
    with pytest.raises(ResponseError):
        await graph.ro_query(write)
    count = await graph.ro_query("MATCH (p:Person {name: 'ann', age: 31}) RETURN count(p)")
    assert count.result_set == [[1]]
