"""FalkorDB back-end fixtures: a store on the project's FalkorDB server over a
graph of the test's own (the `falkordb_client` fixture deletes the graphs a
test made), and its capability behind a spy that records every statement."""

import pytest


class Spy:
    """Forwards to a graph handle and records (command, statement, params)."""

    def __init__(self, graph):
        self.graph, self.calls = graph, []

    async def query(self, q, params=None):
        self.calls.append(("query", q, params))
        return await self.graph.query(q, params=params)

    async def ro_query(self, q, params=None):
        self.calls.append(("ro_query", q, params))
        return await self.graph.ro_query(q, params=params)


@pytest.fixture
async def store(request, falkordb_info, falkordb_client):
    """A FalkorDBDataStore over a graph named after the test."""
    from vorn_datastore.data_store.falkordb import FalkorDBDataStore

    made = FalkorDBDataStore(falkordb_info["host"], falkordb_info["port"], "t_" + request.node.name[:60],
                             password=falkordb_info["password"])
    yield made
    await made.close()


@pytest.fixture
def spy(store):
    return Spy(store._graph)


@pytest.fixture
def cap(store, spy):
    """The graph capability over the spy."""
    from vorn_datastore.data_store.falkordb import FalkorDBGraphCapability

    return FalkorDBGraphCapability(graph=spy, graph_name=store.graph_name)
