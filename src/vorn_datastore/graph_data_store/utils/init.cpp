// vorn_datastore.graph_data_store.utils: the graph-RAG constants and the model
// adapters of the graph-RAG stores.
#include "pyrt/module.hpp"

PYRT_MODULE("vorn_datastore.graph_data_store.utils", "Utils module for Graph Data Store.") {
  pyrt::export_from(m, {{"vorn_datastore.graph_data_store.utils.constants", "GraphitiRerankerType"},
                        {"vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter", "LightRAGLMInvokerAdapter"}});
}
