// What other modules use of the Chroma capability modules in C++.
#pragma once

#include "pyrt/exported.hpp"

namespace vorn::datastore::chroma {

// ChromaFulltextCapability
inline pyrt::Exported fulltext_capability_class{"vorn_datastore.data_store.chroma.fulltext"};
// ChromaVectorCapability
inline pyrt::Exported vector_capability_class{"vorn_datastore.data_store.chroma.vector"};

}  // namespace vorn::datastore::chroma
