// What other modules use of vorn_datastore.data_store.opensearch.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::opensearch {

// The engine's query translator class.
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.opensearch.query_translator"};

}  // namespace vorn::datastore::opensearch
