"""The FalkorDB graph module frame, and the same frame of the FalkorDB graph
store's module: the identifier kinds and pattern, the two checks with their
exact messages, the argument binding of the capability's members, and loading
either module without the client libraries."""

import inspect
import re
import subprocess
import sys

import pytest

from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability
from vorn_datastore.data_store.falkordb import graph as capability_module
from vorn_datastore.data_store.falkordb import FalkorDBGraphCapability
from vorn_datastore.graph_data_store import falkordb_graph_data_store as store_module

module = capability_module
Kind = module._CypherIdentifierKind
FRAMES = [(capability_module, capability_module._CypherIdentifierKind),
          (store_module, store_module.CypherIdentifierKind)]


@pytest.fixture(params=FRAMES, ids=["capability", "store"])
def frame(request):
    return request.param


def test_kinds_and_pattern(frame):
    module, Kind = frame
    assert [(k.name, k.value) for k in Kind] == [
        ("LABEL", "label"), ("RELATIONSHIP", "relationship"), ("PROPERTY_KEY", "property key")]
    assert f"{Kind.PROPERTY_KEY}" == "property key" and str(Kind.RELATIONSHIP) == "relationship"
    assert Kind.LABEL == "label"
    assert module is store_module or Kind.__doc__ == "Enumeration of valid Cypher identifier kinds."
    pattern = module._VALID_CYPHER_IDENT_RE
    assert isinstance(pattern, re.Pattern) and pattern.pattern == "^[A-Za-z_][A-Za-z0-9_]*$" and pattern.flags == re.U


@pytest.mark.parametrize("name", ["_", "_x", "a1_B2", "Person", "MATCH"])
def test_accepted_names(frame, name):
    module, Kind = frame
    for kind in Kind:
        assert module._validate_cypher_identifier(name, kind=kind) is None


REFUSED = [
    ("", "''"),
    ("1abc", "'1abc'"),
    ("a b", "'a b'"),
    ("a-b", "'a-b'"),
    ("a.b", "'a.b'"),
    ("a`b", "'a`b'"),
    ("it's", '"it\'s"'),
    ("ß", "'ß'"),
    ("name\n", "'name\\n'"),
    ("tab\there", "'tab\\there'"),
    ("back\\slash", "'back\\\\slash'"),
    (None, "None"),
    (5, "5"),
]


@pytest.mark.parametrize(("name", "shown"), REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_refused_names_and_their_messages(frame, name, shown):
    module, Kind = frame
    for kind in Kind:
        with pytest.raises(ValueError) as info:
            module._validate_cypher_identifier(name, kind=kind)
        assert str(info.value) == f"Invalid {kind.value}: {shown}"
    with pytest.raises(ValueError, match=re.escape(f"Invalid label: {shown}")):
        module._validate_cypher_identifier(name)


def test_property_keys_in_order(frame):
    module, _ = frame
    assert module._validate_property_keys({}) is None
    with pytest.raises(ValueError) as info:
        module._validate_property_keys({"ok": 1, "bad key": 2, "1also_bad": 3})
    assert str(info.value) == "Invalid property key: 'bad key'"


def test_keyword_only_and_signatures():
    for module, Kind in FRAMES:
        with pytest.raises(TypeError):
            module._validate_cypher_identifier("x", Kind.LABEL)
    cap = FalkorDBGraphCapability(graph=object(), graph_name="g")
    with pytest.raises(TypeError):
        cap._execute_query("RETURN 1", None, True)
    assert str(inspect.signature(FalkorDBGraphCapability._execute_query)) == (
        "(self, query: 'str', parameters: 'dict[str, Any] | None' = None, *, read_only: 'bool' = False)"
        " -> 'list[dict[str, Any]]'")
    assert issubclass(FalkorDBGraphCapability, BaseGraphCapability)
    for name in ("_build_where_clause_and_params", "_build_properties_selection", "_build_traverse_cypher_query",
                 "_process_and_deduplicate_results"):
        assert isinstance(inspect.getattr_static(FalkorDBGraphCapability, name), staticmethod), name


async def test_capability_state_agent_and_delete_nodes():
    handle = object()
    cap = FalkorDBGraphCapability(handle, "g")
    assert cap.graph is handle and cap.graph_name == "g"
    with pytest.raises(NotImplementedError, match="^This datastore does not support agentic capability.$"):
        cap.agent
    pending = cap.delete_nodes({"a": 1}, label="bad label")  # made without raising
    with pytest.raises(NotImplementedError, match="^delete_nodes is not yet implemented for FalkorDBGraphCapability.$"):
        await pending


def test_loading_the_back_end_loads_no_client():
    code = """
import sys
import vorn_datastore.data_store.falkordb as pkg
from vorn_datastore.data_store.falkordb import data_store, graph, query_translator
from vorn_datastore.graph_data_store import falkordb_graph_data_store
assert pkg.__all__ == ["FalkorDBDataStore", "FalkorDBGraphCapability", "FalkorDBQueryComponents",
                       "FalkorDBQueryTranslator"], pkg.__all__
loaded = [m for m in ("falkordb", "redis") if m in sys.modules]
assert not loaded, loaded
"""
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("missing", ["falkordb", "redis"])
@pytest.mark.parametrize("store", ["data_store.falkordb.FalkorDBDataStore",
                                   "graph_data_store.falkordb_graph_data_store.FalkorDBGraphDataStore"])
def test_a_missing_client_fails_in_the_check_naming_kg(missing, store):
    where, name = store.rsplit(".", 1)
    code = f"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == {missing!r} or name.startswith({missing!r} + "."):
            raise ImportError("blocked " + name)
sys.meta_path.insert(0, Block())
from vorn_datastore.{where} import {name}
try:
    {name}("127.0.0.1", 1, "g")
except ImportError as e:
    # the graph client needs the Redis client too: its check, first, names the extra
    assert 'pip install "vorn-datastore[kg]"' in str(e) and "'falkordb'" in str(e), str(e)
else:
    raise SystemExit("no ImportError")
"""
    subprocess.run([sys.executable, "-c", code], check=True)
