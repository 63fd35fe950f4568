/*
 * Makes a fresh one-slot list for each call and pairs it with a functools.partial that reads slot
 * 0, all pairs sharing a single native reader function.
 */
#include "vorn_datastore/core/capabilities/_support/batch_size_cell.hpp"

#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"

namespace vorn::datastore::capabilities {
namespace {

pyrt::Lazy functools_partial{"functools", "partial"};

py::object read_cell(py::object cell) { return cell[py::int_(0)]; }

}  // namespace

// Each call returns a new list, so operations running at the same time do not see each other's
// size.
BatchSizeCell batch_size_cell() {
  // made once, kept for the life of the interpreter
  static PyObject* reader =
      pyrt::native_function("effective_batch_size", &read_cell, py::arg("cell")).release().ptr();
  BatchSizeCell out;
  out.cell.append(py::none());
  // The partial holds the list itself, not its content: after the body runs cell[0] = 64, getter()
  // returns 64. Putting a different list in the struct would leave the getter on the old one.
  out.getter = functools_partial()(py::handle(reader), out.cell);
  return out;
}

}  // namespace vorn::datastore::capabilities
