// The Neo4j graph capability, for the data store: a new capability over the
// store's driver, database name and retry policy.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::neo4j {

pybind11::object new_graph_capability(pybind11::object driver, pybind11::object database,
                                      pybind11::object retry_config);

}  // namespace vorn::datastore::neo4j
