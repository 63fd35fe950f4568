// vorn_datastore.graph_data_store.llama_index_graph_rag_data_store: the
// graph-RAG store that is at once a LlamaIndex property-graph store. It turns
// the inference invokers into the framework's models and answers `query` with
// the framework's structured query; a subclass brings the storage (a framework
// store class after this one in its bases) and the deletions.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"
#include "vorn_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"
#include "vorn_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"

namespace py = pybind11;
namespace graph = vorn::datastore::graph_store;

namespace {
namespace llama_index_graph_rag_data_store_unit {

// Imported after the optional-package check of the module body.
pyrt::Lazy llama_PropertyGraphStore{"llama_index.core.graph_stores.types", "PropertyGraphStore"};

// The two invokers are named parameters, so they never end up in `kwargs`; what the framework's
// constructor receives is just the remaining keyword arguments, such as `url`, `username` and
// `password` from the Neo4j subclass.
void init(py::object self, py::object lm_invoker, py::object em_invoker, py::kwargs kwargs) {
  self.attr("lm_invoker") = lm_invoker;
  self.attr("em_invoker") = em_invoker;
  // Both model attributes start as None, so reading them works even when an invoker was not given;
  // the lines below replace them one by one.
  self.attr("llm") = py::none();
  self.attr("embed_model") = py::none();
  if (!lm_invoker.is_none()) self.attr("llm") = graph::llama_index_lm_adapter_class()(py::arg("lm_invoker") = lm_invoker);
  if (!em_invoker.is_none())
    self.attr("embed_model") = graph::llama_index_em_adapter_class()(py::arg("em_invoker") = em_invoker);
  // The super lookup starts after this class in the method resolution order of `self`. With bases
  // (this class, Neo4jPropertyGraphStore) it therefore reaches the Neo4j store's constructor, not
  // the abstract PropertyGraphStore's. The four attributes above are already set when it runs.
  pyrt::super_(graph::llama_index_graph_rag_data_store_class(), self).attr("__init__")(**kwargs);
}

// The framework side's structured query, whatever a subclass defines.
py::object structured_query_call(py::handle self, py::handle text, py::handle kwargs) {
  py::object query = pyrt::super_(graph::llama_index_graph_rag_data_store_class(), self).attr("astructured_query");
  // The handle is taken as a dict without a check, so the caller must pass real keyword arguments,
  // as `query` does with its `py::kwargs`.
  return query(text, **py::reinterpret_borrow<py::dict>(kwargs));
}

// Errors leave this coroutine as they were raised. The Neo4j store sends its asynchronous
// statements through this method and adds its own message prefixes around it.
pyrt::Task query(py::object self, py::object text, py::kwargs kwargs) {
  py::object call = structured_query_call(self, text, kwargs);
  co_return co_await pyrt::await_(std::move(call));
}

PYRT_MODULE("vorn_datastore.graph_data_store.llama_index_graph_rag_data_store",
            "The graph-RAG store over a LlamaIndex property graph.") {
  py::handle interface = vorn::datastore::graph_rag::base_graph_rag_data_store_class();
  graph::llama_index_em_adapter_class();
  graph::llama_index_lm_adapter_class();
  // This has to precede the builder chain below, because `llama_PropertyGraphStore()` there is the
  // first use of the framework import.
  vorn::core_lib::check_optional_packages(py::str("llama_index"), py::str("kg"));
  pyrt::ClassBuilder cls(m, "LlamaIndexGraphRAGDataStore",
                         "A LlamaIndex property-graph store that is also a graph-RAG store: the\n"
                         "language-model and embedding-model invokers become the framework's models\n"
                         "(``llm``, ``embed_model``), and ``query`` is the framework's structured query.\n"
                         "A subclass names the framework's store class after this one in its bases and\n"
                         "implements the deletions.");
  // Base order decides lookups: a name defined by both PropertyGraphStore and the interface
  // resolves to the framework's. ABC stands last because PropertyGraphStore already derives from
  // it, and Python rejects a base list that puts a parent ahead of its child.
  cls.base(llama_PropertyGraphStore())
      .base(interface)
      .base(py::module_::import("abc").attr("ABC"))
      .abc()
      .annotate("lm_invoker", "BaseLMInvoker | None", "The language-model invoker given (referred to, not owned).")
      .annotate("em_invoker", "BaseEMInvoker | None", "The embedding-model invoker given (referred to, not owned).")
      .annotate("llm", "LLM | None", "The framework's chat model over ``lm_invoker``, or None without one.")
      .annotate("embed_model", "BaseEmbedding | None",
                "The framework's embedding model over ``em_invoker``, or None without one.")
      .method("__init__", &init, pyrt::arg("lm_invoker", "BaseLMInvoker | None") = py::none(),
              pyrt::arg("em_invoker", "BaseEMInvoker | None") = py::none(), pyrt::arg("kwargs", "Any"),
              py::doc("Wrap the invokers given in the framework's model adapters, then initialise the\n"
                      "framework's store with the further keyword arguments."),
              pyrt::result_type{"None"})
      .method("query", &query, pyrt::arg("query", "str"), pyrt::arg("kwargs", "Any"),
              py::doc("The framework store's answer to a structured query, unchanged; the keyword\n"
                      "arguments (``param_map`` among them) reach it as given."),
              pyrt::result_type{"Any"});
  // The reference passed here is the one that `init` and `structured_query_call` give to `super_`,
  // so it has to denote this very class for their lookups to start at the right place.
  cls.finish(graph::llama_index_graph_rag_data_store_class);
  pyrt::set_exports(m, {"LlamaIndexGraphRAGDataStore"});
}

}  // namespace llama_index_graph_rag_data_store_unit
}  // namespace
