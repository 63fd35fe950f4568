// What other modules use of vorn_datastore.data_store._elastic_core.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::elastic {

// ElasticLikeQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store._elastic_core.query_translator"};

}  // namespace vorn::datastore::elastic
