// What other modules use of vorn_datastore.graph_data_store.light_rag_data_store
// in C++: the store base and its hook contract.
#pragma once

#include "pyrt/exported.hpp"
#include "pyrt/hooks.hpp"

namespace vorn::datastore::light_rag {

// BaseLightRAGDataStore
inline pyrt::Exported base_light_rag_data_store_class{"vorn_datastore.graph_data_store.light_rag_data_store"};

inline constexpr auto initialize_storages_and_pipeline = pyrt::coroutine_hook(
    "BaseLightRAGDataStore._initialize_storages_and_pipeline", "None",
    "Prepare the framework object for use: its storages and its pipeline status.");

}  // namespace vorn::datastore::light_rag
