// What other modules use of vorn_datastore.data_store.chroma.query in C++.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::chroma {

// ChromaQueryComponents
inline pyrt::Exported query_components_class{"vorn_datastore.data_store.chroma.query"};

// The module's `convert_datetime_value_for_chromadb`: seconds since the epoch
// for a local ISO date-time text, any other value unchanged.
pybind11::object convert_datetime_value_for_chromadb(pybind11::object value);

}  // namespace vorn::datastore::chroma
