/*
 * Handles the Python side of a distance test: validates the ratio, unpacks keys and checks a
 * distance passed in, rethrowing failed C API calls as C++ exceptions, so callers must hold the
 * GIL.
 */
#include "vorn_datastore/cache/hybrid_cache/_support/key_distance.hpp"

#include <string>

#include "pyrt/convert.hpp"

namespace vorn::datastore::cache {

void check_ratio(py::handle ratio) {
  py::int_ zero(0), one(1);
  const int low = PyObject_RichCompareBool(zero.ptr(), ratio.ptr(), Py_LE);
  if (low < 0) throw py::error_already_set();
  // A NaN ratio compares false here without an error, so it ends in the ValueError below.
  if (low) {
    const int high = PyObject_RichCompareBool(ratio.ptr(), one.ptr(), Py_LE);
    if (high < 0) throw py::error_already_set();
    if (high) return;
  }
  throw py::value_error(kRatioMessage);
}

void code_points(py::handle text, std::u32string& out) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("A cache key must be a str, got " + pyrt::type_name(text) + ".");
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  out.resize(static_cast<std::size_t>(length));
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  // The final 0 asks for no terminating null, so exactly `length` units suffice.
  if (length > 0 && !PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), length, 0))
    throw py::error_already_set();
}

bool within_bound(py::handle ratio, std::size_t distance, py::handle key) {
  const Py_ssize_t length = PyObject_Length(key.ptr());
  if (length < 0) throw py::error_already_set();
  py::int_ size(length);
  // Ratio 0.2 with a five-character key gives 1.0: distance 1 passes, 2 does not.
  PyObject* bound = PyNumber_Multiply(ratio.ptr(), size.ptr());
  if (!bound) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(bound);
  py::int_ measured(distance);
  const int ok = PyObject_RichCompareBool(measured.ptr(), held.ptr(), Py_LE);
  if (ok < 0) throw py::error_already_set();
  return ok != 0;
}

}  // namespace vorn::datastore::cache
