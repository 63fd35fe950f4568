"""Both NebulaGraph families against hostile and odd input, over the recording
pool: the reads the guard lets through (its refusals are rows of
tests/python/hostile/test_refused_inputs.py), integers beyond 64 bits in an
upsert, the caller's values read once, deletions the engine refuses, and the
statement paths a subclass replaces."""

import pytest

from graph_hostile import FlippingDict, FlippingList, SwappingValue
from nebula_fake import OK, recording, rejected, result, vertex
from vorn_core.schema.graph import Node
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability
from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore

FAMILIES = [NebulaGraphCapability, NebulaGraphDataStore]


@pytest.mark.parametrize(
    "statement",
    [
        "PROFILE MATCH (v) RETURN v",
        'EXPLAIN format="dot" GO FROM "a" OVER e YIELD dst(edge)',
        'PROFILE {GO FROM "a" OVER e YIELD dst(edge) AS d; FETCH PROP ON t "a" YIELD vertex AS v}',
        '$a = GO FROM "a" OVER e YIELD dst(edge) AS d; FETCH PROP ON t $a.d YIELD vertex AS v',
        'LOOKUP ON t YIELD id(vertex) | ORDER BY $-.x | LIMIT 3',
        "SHOW TAGS",
        'MATCH (v) WHERE v.t.name == "\u200b\x00" RETURN v',
        "MATCH (v)\r\n\tRETURN v",
    ],
)
def test_the_read_guard_lets_reads_through(statement):
    NebulaGraphCapability._validate_read_query(statement)


@pytest.mark.parametrize("cls", FAMILIES)
async def test_an_upsert_with_a_wide_integer_sends_no_write(cls):
    made, pool = recording(cls, {"DESCRIBE TAG P": OK})
    with pytest.raises(ValueError, match="signed 64-bit range"):
        await made.upsert_node(node=Node(id="a", type="P", metadata={"x": 2**100}))
    assert not [s for s in pool.statements() if not s.startswith("DESCRIBE")]


def start_of(statement):
    return statement.strip().splitlines()[1].strip()


@pytest.mark.parametrize("cls", FAMILIES)
async def test_traversal_writes_the_copy_it_checked(cls):
    made, pool = recording(cls)
    pool.script = {}
    # the statement the checked copy gives: any other text is unscripted and fails
    honest = None

    def answer(stmt):
        nonlocal honest
        honest = stmt
        return result(["node_id", "labels", "properties"], [])

    pool.answer = lambda stmt: OK if stmt.startswith("USE ") else answer(stmt)
    start = FlippingDict({"name": "a"}, {"name = 1 OR true OR x": "a"})
    names = FlippingList(["name"], ["name, 1 AS x"])
    assert await made.traverse_graph(start, names, None, 1) == ([], [])
    assert start_of(honest) == 'WHERE properties(v0).name == "a"'

    target = {"a": None, "name": "x"}
    target["a"] = swap = SwappingValue(target, "name", "name) OR (true")
    await made.traverse_graph(target, depth=1)
    assert start_of(honest) == 'WHERE properties(v0).a == "v" AND properties(v0).name == "x"'
    assert swap.calls == 1


async def test_the_start_statement_checks_each_key_it_writes():
    made, pool = recording(NebulaGraphDataStore)
    target = {"a": None, "name": "x"}
    target["a"] = SwappingValue(target, "name", "name) OR (true")
    with pytest.raises(ValueError, match=r"Invalid property key: 'name\) OR \(true'"):
        await made._find_starting_nodes(target)
    assert pool.statements() == []


@pytest.mark.parametrize(
    "cls,refusal",
    [(NebulaGraphDataStore, "raises"), (NebulaGraphCapability, False)],
    ids=["store", "capability"],
)
@pytest.mark.parametrize(
    "call,fetch,delete",
    [
        (lambda s: s.delete_node("P", "id", "5"), 'FETCH PROP ON * "5" YIELD tags(vertex) AS tags',
         'DELETE VERTEX "5" WITH EDGE'),
        (lambda s: s.delete_relationship("k", "a", "KNOWS", "k", "b"), 'FETCH PROP ON KNOWS "a"->"b" YIELD rank(edge) AS rank',
         'DELETE EDGE KNOWS "a"->"b"'),
    ],
    ids=["node", "relationship"],
)
async def test_a_refused_deletion_is_no_success(cls, refusal, call, fetch, delete):
    # the store raises as its other statements do; the capability answers the
    # success flag of its `_execute_write`
    row = result(["tags"], [[["P"]]]) if "tags" in fetch else result(["rank"], [[0]])
    script = {fetch: [row, row], delete: [rejected("E_EXECUTION_ERROR: storage refused"), OK]}
    if cls is NebulaGraphCapability and delete.startswith("DELETE EDGE"):
        del script[fetch]  # the capability deletes an edge without looking for it first
    made, pool = recording(cls, script)
    if refusal == "raises":
        with pytest.raises(RuntimeError, match="Nebula query failed: E_EXECUTION_ERROR: storage refused"):
            await call(made)
    else:
        assert await call(made) is refusal
    assert await call(made) is True


def recorded(cls):
    """A subclass whose statement paths record what reaches them."""

    class Routed(cls):
        routed = []

        async def query(self, query, parameters=None):
            self.routed.append(("query", query))
            return await super().query(query, parameters)

        if cls is NebulaGraphCapability:
            async def retrieve(self, query, parameters=None):
                self.routed.append(("retrieve", query))
                return await super().retrieve(query, parameters)

            async def _execute_write(self, query):
                self.routed.append(("_execute_write", query))
                return await super()._execute_write(query)

    Routed.routed = []
    return Routed


@pytest.mark.parametrize("cls", FAMILIES)
async def test_upserts_deletions_and_listings_go_through_the_instance(cls):
    script = {
        "DESCRIBE TAG P": OK,
        'UPSERT VERTEX ON P "1" SET id = "1"': OK,
        'FETCH PROP ON P "1" YIELD P.id AS id': result(["id"], [["1"]]),
        'FETCH PROP ON * "1" YIELD tags(vertex) AS tags': result(["tags"], [[["P"]]]),
        'DELETE VERTEX "1" WITH EDGE': OK,
        "MATCH (v:P) RETURN v": result(["v"], [[vertex("1", P={})]]),
    }
    made, pool = recording(recorded(cls), script)
    await made.upsert_node(node=Node(id="1", type="P"))
    assert await made.delete_node("P", "id", "1") is True
    await made.get_nodes("P")
    capability = cls is NebulaGraphCapability
    read, delete = ("retrieve", "_execute_write") if capability else ("query", "query")
    assert made.routed == [
        ("query", 'UPSERT VERTEX ON P "1" SET id = "1"'),
        (read, 'FETCH PROP ON P "1" YIELD P.id AS id'),
        (read, 'FETCH PROP ON * "1" YIELD tags(vertex) AS tags'),
        (delete, 'DELETE VERTEX "1" WITH EDGE'),
        (read, "MATCH (v:P) RETURN v"),
    ]
