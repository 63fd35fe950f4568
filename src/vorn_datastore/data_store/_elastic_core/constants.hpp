// What other modules use of vorn_datastore.data_store._elastic_core.constants in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elastic {

// The frozensets of filter operators and query options both engines declare.
inline pyrt::Exported filter_operators{"vorn_datastore.data_store._elastic_core.constants"};
inline pyrt::Exported fulltext_query_options{"vorn_datastore.data_store._elastic_core.constants"};
inline pyrt::Exported fulltext_bm25_query_options{"vorn_datastore.data_store._elastic_core.constants"};
inline pyrt::Exported vector_query_options{"vorn_datastore.data_store._elastic_core.constants"};
// VALID_FIELD_PATH, the compiled pattern of an update's field paths.
inline pyrt::Exported valid_field_path{"vorn_datastore.data_store._elastic_core.constants"};

}  // namespace vorn::datastore::elastic
