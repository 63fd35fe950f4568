// vorn_datastore.graph_data_store: the graph data stores, store-per-engine and
// graph-RAG. The eager entries are bound when the package loads (their modules
// load no engine client; constructing a store does); a lazy entry is imported
// from its module on every access through the package's __getattr__ and never
// bound. The abstract bases and the schema types are imported from their own
// modules.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kPackage = "vorn_datastore.graph_data_store";

struct Entry {
  const char* name;
  const char* module;  // under the package
  bool eager;
};

// The export list, in order; eager entries load in this order.
constexpr Entry kEntries[] = {
    {"FalkorDBGraphDataStore", "falkordb_graph_data_store", true},
    {"GraphitiGraphRAGDataStore", "graphiti_graph_rag_data_store", true},
    {"GraphitiNeo4jGraphRAGDataStore", "graphiti_neo4j_graph_rag_data_store", true},
    {"LightRAGPostgresDataStore", "light_rag_postgres_data_store", true},
    {"LlamaIndexNeo4jGraphRAGDataStore", "llama_index_neo4j_graph_rag_data_store", false},
    {"NebulaGraphDataStore", "nebula_graph_data_store", true},
    {"Neo4jGraphDataStore", "neo4j_graph_data_store", true},
};

py::str module_path(const Entry& e) { return py::str("{}.{}").format(kPackage, e.module); }

py::object lazy_imports() { return pyrt::import(kPackage).attr("_LAZY_IMPORTS"); }

py::object getattr_(py::str name) {
  py::object lazy = lazy_imports();
  PyObject* found = PyDict_GetItemWithError(lazy.ptr(), name.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  if (found) {
    py::tuple where = py::reinterpret_borrow<py::tuple>(found);
    py::object module = py::module_::import("importlib").attr("import_module")(where[0]);
    return module.attr(where[1]);
  }
  py::str message = py::str("module {!r} has no attribute {!r}").format(kPackage, name);
  PyErr_SetObject(PyExc_AttributeError, message.ptr());
  throw py::error_already_set();
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store", "Graph data stores, one object per connection to a graph engine.") {
  py::dict lazy;
  py::list names;
  for (const Entry& e : kEntries) {
    py::str path = module_path(e);
    if (e.eager)
      pyrt::reexport(m, std::string(path).c_str(), e.name);
    else
      lazy[py::str(e.name)] = py::make_tuple(path, py::str(e.name));
    names.append(py::str(e.name));
  }
  m.attr("_LAZY_IMPORTS") = lazy;
  m.attr("__all__") = names;
  pyrt::def(m, "__getattr__", &getattr_, pyrt::arg("name", "str"), pyrt::result_type{"Any"},
            "A lazy entry's class, imported from its module on every access (never bound);\n"
            "AttributeError for any other name.");
}
