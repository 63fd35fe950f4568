// What other modules use of the PostgreSQL store's classes in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::postgresql {

// PostgreSQLFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.postgresql.fulltext"};
// PostgreSQLVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.postgresql.vector"};
// PostgreSQLQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.postgresql.query_translator"};

}  // namespace vorn::datastore::postgresql
