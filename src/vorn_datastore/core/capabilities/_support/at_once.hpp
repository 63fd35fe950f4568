// Reads a back end serves on the caller's thread, without the traced call
// around them, when nothing of that call would show: no tracer that records,
// the class's own steps, nothing to await.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace vorn::datastore::capabilities {

namespace py = pybind11;

// A full-text retrieve served at once: the chunks the traced call would
// give, or nothing when the general path must serve the call (then nothing
// was done).
using RetrieveAtOnce = std::optional<py::object> (*)(py::handle self, py::handle filters, py::handle options,
                                                     py::handle kwargs);
// Registers `serve` for instances of `cls` exactly (subclasses take the
// general path). Called once, when the back end's module is made.
void serve_retrieve_at_once(py::handle cls, RetrieveAtOnce serve);

}  // namespace vorn::datastore::capabilities
