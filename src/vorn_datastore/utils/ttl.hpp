// What other modules use of vorn_datastore.utils.ttl in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::utils {

// convert_ttl_to_seconds(value), raising its ValueError.
pybind11::object convert_ttl_to_seconds(pybind11::handle value);

}  // namespace vorn::datastore::utils
