"""The graph data-store package: what it binds on import (loading no engine
client), its export list, the lazy entries reached through its __getattr__,
and the mixins sub-package."""

import os
import subprocess
import sys
import textwrap

import pytest

import vorn_datastore.graph_data_store as package

EAGER = {
    "FalkorDBGraphDataStore": "falkordb_graph_data_store",
    "GraphitiGraphRAGDataStore": "graphiti_graph_rag_data_store",
    "GraphitiNeo4jGraphRAGDataStore": "graphiti_neo4j_graph_rag_data_store",
    "LightRAGPostgresDataStore": "light_rag_postgres_data_store",
    "NebulaGraphDataStore": "nebula_graph_data_store",
    "Neo4jGraphDataStore": "neo4j_graph_data_store",
}


def test_import_binds_the_stores_and_loads_no_engine_client():
    script = textwrap.dedent(
        """
        import sys
        import vorn_datastore.graph_data_store as g
        clients = ("neo4j", "nebula3", "falkordb", "redis", "graphiti_core", "lightrag", "llama_index")
        print(sorted(n for n in vars(g) if n.endswith("Store")))
        print(sorted(m for m in sys.modules if m.split(".")[0] in clients))
        print("vorn_datastore.graph_data_store.mixins" in sys.modules)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                         check=True).stdout.splitlines()
    assert out == [repr(sorted(EAGER)), "[]", "False"]


@pytest.mark.parametrize("name,module", sorted(EAGER.items()))
def test_eager_entries_are_the_classes_of_their_modules(name, module):
    defined = __import__(f"vorn_datastore.graph_data_store.{module}", fromlist=[name])
    assert getattr(package, name) is getattr(defined, name)


def test_export_list_in_order():
    assert package.__all__ == [
        "FalkorDBGraphDataStore",
        "GraphitiGraphRAGDataStore",
        "GraphitiNeo4jGraphRAGDataStore",
        "LightRAGPostgresDataStore",
        "LlamaIndexNeo4jGraphRAGDataStore",
        "NebulaGraphDataStore",
        "Neo4jGraphDataStore",
    ]
    assert package._LAZY_IMPORTS["LlamaIndexNeo4jGraphRAGDataStore"] == (
        "vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store",
        "LlamaIndexNeo4jGraphRAGDataStore",
    )
    assert set(package.__all__) == set(EAGER) | set(package._LAZY_IMPORTS)


@pytest.mark.parametrize("name", ["BaseGraphDataStore", "Foo", "AgenticGraphToolsMixin", "GraphRAGDataStore"])
def test_other_names_raise_the_exact_attribute_error(name):
    with pytest.raises(AttributeError) as err:
        getattr(package, name)
    assert str(err.value) == f"module 'vorn_datastore.graph_data_store' has no attribute '{name}'"


def test_a_lazy_entry_is_imported_on_each_access_and_never_bound(monkeypatch):
    # an entry of the table reached through __getattr__, its module already built
    target = ("vorn_datastore.graph_data_store.schema", "Triplet")
    monkeypatch.setitem(package._LAZY_IMPORTS, "Probe", target)
    from vorn_datastore.graph_data_store.schema import Triplet

    assert package.Probe is Triplet and package.Probe is Triplet
    assert "Probe" not in vars(package)


def test_mixins_export_the_agentic_tools_mixin():
    import vorn_datastore.graph_data_store.mixins as mixins
    from vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin import AgenticGraphToolsMixin

    assert mixins.__all__ == ["AgenticGraphToolsMixin"] and mixins.AgenticGraphToolsMixin is AgenticGraphToolsMixin
