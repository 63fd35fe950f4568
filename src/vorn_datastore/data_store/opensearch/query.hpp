// What other modules use of vorn_datastore.data_store.opensearch.query in C++: the
// module's functions that the capabilities hand to the vector-store wrapper.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::opensearch {

inline pyrt::Exported delete_by_query_function{"vorn_datastore.data_store.opensearch.query"};
inline pyrt::Exported delete_by_id_function{"vorn_datastore.data_store.opensearch.query"};
inline pyrt::Exported create_search_with_filters_function{"vorn_datastore.data_store.opensearch.query"};

}  // namespace vorn::datastore::opensearch
