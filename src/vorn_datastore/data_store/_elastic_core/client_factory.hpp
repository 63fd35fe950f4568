// What other modules use of vorn_datastore.data_store._elastic_core.client_factory in C++.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"

namespace vorn::datastore::elastic {

// EngineType
inline pyrt::Exported engine_type_enum{"vorn_datastore.data_store._elastic_core.client_factory"};

// The module's `create_client`, arguments in their order.
pybind11::object create_client(pybind11::object engine, pybind11::object client, pybind11::object url,
                               pybind11::object cloud_id, pybind11::object api_key, pybind11::object username,
                               pybind11::object password, pybind11::object request_timeout,
                               pybind11::object connection_params);

}  // namespace vorn::datastore::elastic
