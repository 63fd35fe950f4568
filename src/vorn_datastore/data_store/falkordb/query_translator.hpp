// What other modules use of vorn_datastore.data_store.falkordb.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::falkordb {

// FalkorDBQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.falkordb.query_translator"};

}  // namespace vorn::datastore::falkordb
