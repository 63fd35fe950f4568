// The effective batch size of a batched operation is known only once its body
// has run, but the observed-operation wrapper records it on the span: the body
// writes it into a one-slot list, and the wrapper reads it through a getter.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::capabilities {

namespace py = pybind11;

struct BatchSizeCell {
  py::list cell;      // [None] until the body stores the effective batch size
  py::object getter;  // no-argument callable returning cell[0]
};

BatchSizeCell batch_size_cell();

}  // namespace vorn::datastore::capabilities
