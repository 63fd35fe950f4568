// What other modules use of the stand-alone vector-store interface in C++.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::vector_store {

// BaseVectorDataStore.
inline pyrt::Exported base_vector_data_store_class{"vorn_datastore.vector_data_store.vector_data_store"};

// NotImplementedError "The method `<class>.<operation>` is not implemented. ..."
// naming the most-derived class of `self`: the answer of an operation a store
// does not offer.
[[noreturn]] void raise_not_offered(pybind11::handle self, const char* operation);

}  // namespace vorn::datastore::vector_store
