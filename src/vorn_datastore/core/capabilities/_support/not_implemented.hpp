// Bodies of the abstract coroutine operations of the capability interfaces:
// awaiting the base version raises NotImplementedError without a message.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/task.hpp"

namespace vorn::datastore::capabilities {

namespace py = pybind11;

// self followed by the operation's parameters (py::object, or a last py::kwargs).
template <typename... Params>
pyrt::Task not_implemented(py::object, Params...) {
  pyrt::raise_not_implemented();
  co_return py::none();
}

}  // namespace vorn::datastore::capabilities
