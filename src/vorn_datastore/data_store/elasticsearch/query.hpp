// What other modules use of vorn_datastore.data_store.elasticsearch.query in C++: the
// module's functions that the capabilities hand to the vector-store wrapper.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elasticsearch {

inline pyrt::Exported delete_by_query_function{"vorn_datastore.data_store.elasticsearch.query"};
inline pyrt::Exported delete_by_id_function{"vorn_datastore.data_store.elasticsearch.query"};
inline pyrt::Exported create_search_with_filters_function{"vorn_datastore.data_store.elasticsearch.query"};

}  // namespace vorn::datastore::elasticsearch
