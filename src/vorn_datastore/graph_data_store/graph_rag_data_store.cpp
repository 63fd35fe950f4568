// vorn_datastore.graph_data_store.graph_rag_data_store: the interface of the
// graph-RAG stores (query, deletion by document and by chunk).
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/graph_data_store/graph_rag_data_store.hpp"

namespace py = pybind11;

// Registers an abstract class whose three operations have placeholder bodies, so a concrete store
// must supply all of them before it can be constructed. The finished class goes into the exported
// handle, from which C++ code can obtain it as a base.
PYRT_MODULE("vorn_datastore.graph_data_store.graph_rag_data_store", "The interface of the graph-RAG data stores.") {
  using vorn::datastore::capabilities::not_implemented;
  // Ingestion is not among the abstract methods, so code that holds just this interface can query
  // and delete but not add text.
  pyrt::ClassBuilder base(m, "BaseGraphRAGDataStore",
                          "A data store that builds a knowledge graph from text through an outside engine,\n"
                          "answers natural-language queries over it and removes what a document or a chunk\n"
                          "contributed. Ingestion is each store's own operation.");
  // Each body takes one required text and open keyword arguments, which lets a store accept
  // options of its own without departing from the common signature.
  base.abc()
      .abstract_method_body("query", &not_implemented<py::object, py::kwargs>, pyrt::arg("query", "str"),
                            pyrt::arg("kwargs", "Any"),
                            py::doc("Query the graph-RAG store in natural language.\n\n"
                                    "Returns:\n    The result of the query, one mapping per item."),
                            pyrt::result_type{"list[dict[str, Any]]"})
      .abstract_method_body("delete_by_document_id", &not_implemented<py::object, py::kwargs>,
                            pyrt::arg("document_id", "str"), pyrt::arg("kwargs", "Any"),
                            py::doc("Delete the nodes and edges that belong to the document."), pyrt::result_type{"None"})
      .abstract_method_body("delete_by_chunk_id", &not_implemented<py::object, py::kwargs>, pyrt::arg("chunk_id", "str"),
                            pyrt::arg("kwargs", "Any"),
                            py::doc("Delete the nodes and edges that belong to the chunk."), pyrt::result_type{"None"});
  // Must follow the registrations above, since it completes the class.
  base.finish(vorn::datastore::graph_rag::base_graph_rag_data_store_class);
  pyrt::set_exports(m, {"BaseGraphRAGDataStore"});
}
