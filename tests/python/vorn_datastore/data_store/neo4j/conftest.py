"""Neo4j back-end fixtures: a store on the project's Neo4j server (the
`neo4j_driver` fixture empties the graph afterwards). The server has one
graph, which some tests count whole: every test reaching `neo4j_driver` runs
in the `engine-neo4j` load group (tests/python/conftest.py), one at a time."""

import pytest


@pytest.fixture
async def store(neo4j_driver, neo4j_info):
    """A Neo4jDataStore with its graph capability registered."""
    from vorn_datastore.data_store.neo4j import Neo4jDataStore

    made = Neo4jDataStore(neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"]).with_graph()
    yield made
    await made.close()


@pytest.fixture
def graph(store):
    return store.graph
