// What other modules use of vorn_datastore.data_store.chroma.query_translator in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::chroma {

// ChromaQueryTranslator
inline pyrt::Exported query_translator_class{"vorn_datastore.data_store.chroma.query_translator"};

}  // namespace vorn::datastore::chroma
