// vorn_datastore.graph_data_store: the store-per-engine graph data stores.
// The stores that need an optional framework are imported on each request for
// their name (the module's __getattr__ and its _LAZY_IMPORTS table), so that
// importing the package needs none of them.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kPackage = "vorn_datastore.graph_data_store";

py::object module_getattr(py::str name) {
  py::dict table = py::module_::import(kPackage).attr("_LAZY_IMPORTS");
  if (!table.contains(name))
    throw py::attribute_error(std::string("module '") + kPackage + "' has no attribute '" +
                              std::string(pyrt::utf8(name)) + "'");
  return py::module_::import(py::str(table[name]).cast<std::string>().c_str()).attr(name);
}

}  // namespace

PYRT_MODULE("vorn_datastore.graph_data_store", "Graph data stores, one object per connection to a graph engine.") {
  py::dict lazy;
  lazy["LlamaIndexNeo4jGraphRAGDataStore"] = "vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store";
  m.attr("_LAZY_IMPORTS") = lazy;
  pyrt::document(m, "_LAZY_IMPORTS", "The module of each store the package imports on request for its name.");
  pyrt::def(m, "__getattr__", &module_getattr, pyrt::arg("name", "str"),
            py::doc("The store of the lazy-import table named ``name``, imported at each request.\n\n"
                    "Raises:\n    AttributeError: no such name."),
            pyrt::result_type{"Any"});
}
