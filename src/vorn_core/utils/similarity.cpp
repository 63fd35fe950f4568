// vorn_core.utils.similarity: vector similarity on the native kernel.
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/similarity/cosine.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

namespace {

// Vectors converted once into one row-major block of doubles.
struct Rows {
  std::vector<double> data;
  std::size_t count = 0;
  std::size_t dim = 0;
};

py::object fast_sequence(py::handle obj, const char* what) {
  PyObject* seq = PySequence_Fast(obj.ptr(), what);
  if (!seq) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(seq);
}

void check_dim(std::size_t expected, std::size_t got) {
  if (expected != got)
    throw py::value_error("All vectors must have the same length: got " + std::to_string(expected) + " and " +
                          std::to_string(got) + ".");
}

Rows to_rows(py::handle vectors, const char* what) {
  py::object outer = fast_sequence(vectors, what);
  Rows rows;
  rows.count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer.ptr()));
  PyObject** items = PySequence_Fast_ITEMS(outer.ptr());
  for (std::size_t r = 0; r < rows.count; ++r) {
    py::object vec = fast_sequence(items[r], "each vector must be a sequence of numbers");
    auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(vec.ptr()));
    if (r == 0) {
      rows.dim = n;
      rows.data.reserve(rows.count * n);
    } else {
      check_dim(rows.dim, n);
    }
    PyObject** values = PySequence_Fast_ITEMS(vec.ptr());
    std::size_t start = rows.data.size();
    rows.data.resize(start + n);
    double* dst = rows.data.data() + start;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = values[i];
      if (PyFloat_CheckExact(item)) {
        dst[i] = PyFloat_AS_DOUBLE(item);
        continue;
      }
      double v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      dst[i] = v;
    }
  }
  return rows;
}

py::list cosine(py::handle first, py::handle second) {
  Rows a = to_rows(first, "cosine expects a list of vectors as its first argument");
  Rows b = to_rows(second, "cosine expects a list of vectors as its second argument");
  if (a.count == 0) throw py::value_error("cosine needs at least one vector in its first argument.");
  if (a.count != 1 && a.count != b.count)
    throw py::value_error("cosine compares one vector with every vector, or two lists pairwise: got " +
                          std::to_string(a.count) + " and " + std::to_string(b.count) + " vectors.");
  if (b.count > 0) check_dim(a.dim, b.dim);
  std::vector<double> scores(b.count);
  {
    py::gil_scoped_release nogil;
    vorn::core::cosine_rows(a.data.data(), a.count == 1 ? 0 : a.dim, b.data.data(), b.count, b.dim, scores.data());
  }
  py::list out(b.count);
  for (std::size_t i = 0; i < b.count; ++i) out[i] = py::float_(scores[i]);
  return out;
}

}  // namespace

PYRT_MODULE("vorn_core.utils.similarity", "Vector similarity.") {
  pyrt::def(m, "cosine", &cosine, py::arg("a"), py::arg("b"),
            "Cosine similarity between vectors.\n\n"
            "``a`` holds one vector, compared with every vector of ``b``, or as many vectors as ``b``,\n"
            "compared pairwise. Returns one score per vector of ``b``, in order, from -1 to 1 (larger\n"
            "is closer). A zero vector scores 0. All vectors must have the same length (ValueError).");
  pyrt::set_exports(m, {"cosine"});
}
