// What other modules use of vorn_datastore.data_store.nebula.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::nebula {

// NebulaQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.nebula.query_translator"};

}  // namespace vorn::datastore::nebula
