// What other modules call of vorn_datastore.utils.batching in C++ (the
// module's functions of the same names).
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::batching {

namespace py = pybind11;

// ValueError "Batch size must be a positive integer, got <value>" for 0 or less; None passes.
void validate_batch_size(py::object batch_size);
// batching_context(per_batch, batch_size): the scope with the default error
// strategy and no progress report.
py::object batching_context(py::object per_batch, py::object batch_size);

}  // namespace vorn::datastore::batching
