// What other modules use of vorn_datastore.utils.dict in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::utils {

// The module's `flatten_dict`, arguments in their order.
pybind11::dict flatten_dict(pybind11::object nested_dict, pybind11::object parent_key, pybind11::object sep);

}  // namespace vorn::datastore::utils
