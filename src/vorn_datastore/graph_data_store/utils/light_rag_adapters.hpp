// What other modules use of the LightRAG model adapters in C++. The embedding
// adapter's module needs the framework: its class is resolved (and the module
// imported) only on first use.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::light_rag_adapters {

// LightRAGEMInvokerAdapter
inline pyrt::Exported em_invoker_adapter_class{"vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter"};
// LightRAGLMInvokerAdapter
inline pyrt::Exported lm_invoker_adapter_class{"vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter"};

}  // namespace vorn::datastore::light_rag_adapters
