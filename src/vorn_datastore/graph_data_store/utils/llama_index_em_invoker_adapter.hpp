// What other modules use of vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::graph_store {

inline pyrt::Exported llama_index_em_adapter_class{"vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter"};

}  // namespace vorn::datastore::graph_store
