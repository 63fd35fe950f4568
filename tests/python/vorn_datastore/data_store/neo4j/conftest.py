"""Neo4j back-end fixtures: a store on the project's Neo4j server (the
`neo4j_driver` fixture empties the graph afterwards)."""

import fcntl

import pytest

from engines.support import engine_info


@pytest.fixture(autouse=True)
def _one_test_on_the_graph_at_a_time(request):
    """The server has one graph, which `neo4j_driver` empties after each test and
    whose whole size some tests count: tests that touch it take turns across
    parallel workers."""
    if "neo4j_driver" not in request.fixturenames:
        yield
        return
    with open("/tmp/vorn-neo4j-tests.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def neo4j_info():
    return engine_info("neo4j")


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
