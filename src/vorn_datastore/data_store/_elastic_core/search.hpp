// What other modules use of vorn_datastore.data_store._elastic_core.search in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elastic {

// asimilarity_search_with_relevance_scores
inline pyrt::Exported similarity_search_function{"vorn_datastore.data_store._elastic_core.search"};

}  // namespace vorn::datastore::elastic
