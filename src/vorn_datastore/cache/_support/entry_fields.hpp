// Reading the metadata of cache entries (chunks): a field's value, or a
// fallback when the entry has no metadata or lacks the field.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::datastore::cache {

namespace py = pybind11;

inline py::object metadata_value(py::handle chunk, py::handle key, py::handle fallback) {
  py::object metadata = py::reinterpret_borrow<py::object>(chunk).attr("metadata");
  const int filled = metadata.is_none() ? 0 : PyObject_IsTrue(metadata.ptr());
  if (filled < 0) throw py::error_already_set();
  if (!filled) return py::reinterpret_borrow<py::object>(fallback);
  return metadata.attr("get")(key, fallback);
}

}  // namespace vorn::datastore::cache
