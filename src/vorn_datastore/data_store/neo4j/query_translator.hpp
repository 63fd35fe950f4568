// What other modules use of vorn_datastore.data_store.neo4j.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::neo4j {

// Neo4jQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.neo4j.query_translator"};

}  // namespace vorn::datastore::neo4j
