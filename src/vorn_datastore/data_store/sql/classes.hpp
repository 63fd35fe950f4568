// What other modules use of the SQL store's classes in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::sql {

// SQLDataStore
inline pyrt::Exported data_store_class{"vorn_datastore.data_store.sql.data_store"};
// SQLQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.sql.query_translator"};
// SQLFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.sql.fulltext"};

}  // namespace vorn::datastore::sql
