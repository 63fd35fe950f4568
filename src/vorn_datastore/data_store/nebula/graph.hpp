// What other modules use of vorn_datastore.data_store.nebula.graph in C++,
// and the statement core that the rest of the capability builds on.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/exported.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::nebula {

// NebulaGraphCapability
inline pyrt::Exported graph_capability_class{"vorn_datastore.data_store.nebula.graph"};

// One statement in a session of its own on capability `self` (space checked
// first, "USE <space>", the wait, the statement, one release on every path).
// The result rows: one dict per record, column name to the client's value
// wrapper; RuntimeError "Nebula query failed: <message>" when the engine
// rejects the statement.
pyrt::Task run_statement(pybind11::object self, pybind11::object statement);
// The same for a statement run for its effect: the engine's success flag.
pyrt::Task execute_write(pybind11::object self, pybind11::object statement);
// The client's value wrapper converted by its own cast(); anything else as it is.
pybind11::object unwrap_value(pybind11::handle value);

}  // namespace vorn::datastore::nebula
