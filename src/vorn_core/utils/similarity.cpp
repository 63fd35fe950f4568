// vorn_core.utils.similarity: vector similarity on the native kernel.
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/similarity/cosine.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/vectors.hpp"

namespace py = pybind11;

namespace {

// Scores Python vectors by cosine similarity, giving the native kernel plain views of both inputs.
// The cosine function wraps each argument in VectorRows, checks counts and lengths, has the kernel
// fill a vector of doubles, and copies those into a new Python list. The views built here carry
// only a pointer and layout, so the VectorRows objects must outlive the kernel call.
vorn::core::FloatRows rows_of(const pyrt::VectorRows& v) {
  return {v.data(),
          v.type() == pyrt::VectorRows::Type::kFloat32 ? vorn::core::FloatType::kFloat32
                                                       : vorn::core::FloatType::kFloat64,
          v.count(), v.dim(), v.stride()};
}

py::list cosine(py::handle first, py::handle second) {
  // Buffers are read in place and held exported until the scores are made;
  // a computation of many numbers runs with the GIL released.
  const pyrt::VectorRows a(first, "cosine expects a list of vectors as its first argument");
  const pyrt::VectorRows b(second, "cosine expects a list of vectors as its second argument");
  if (a.count() == 0) throw py::value_error("cosine needs at least one vector in its first argument.");
  // One vector against five passes, and so does three against three; three against five is
  // refused.
  if (a.count() != 1 && a.count() != b.count())
    throw py::value_error("cosine compares one vector with every vector, or two lists pairwise: got " +
                          std::to_string(a.count()) + " and " + std::to_string(b.count()) + " vectors.");
  // An empty second argument has no length to compare, so it skips this check and gives an empty
  // list.
  if (b.count() > 0 && a.dim() != b.dim())
    throw py::value_error("All vectors must have the same length: got " + std::to_string(a.dim()) + " and " +
                          std::to_string(b.dim()) + ".");
  // Sized before the call because the kernel writes through a bare pointer, one score per row of
  // b.
  std::vector<double> scores(b.count());
  const bool shared = a.count() == 1;
  // Counts the input numbers, which decides whether the GIL is released. For 1000 rows of length
  // 768 in b, a shared first vector gives 1001 * 768 = 768768, and pairwise input gives 2000 * 768
  // = 1536000.
  const std::size_t numbers = (shared ? b.count() + 1 : 2 * b.count()) * b.dim();
  // The lambda may run without the GIL, so it must not touch Python objects; the scores become
  // floats only afterwards.
  pyrt::without_gil_for_numbers(numbers, [&] { vorn::core::cosine_rows(rows_of(a), shared, rows_of(b), scores.data()); });
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(scores.size()));
  if (!out) throw py::error_already_set();
  // Owning the list before the loop means a failed float allocation releases it, with its unfilled
  // slots still null.
  auto list = py::reinterpret_steal<py::list>(out);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(scores[i]);
    if (!f) throw py::error_already_set();
    // Takes over the reference to f, so no decref follows; this suits only a new list whose slots
    // are empty.
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

}  // namespace

PYRT_MODULE("vorn_core.utils.similarity", "Vector similarity.") {
  using pyrt::t::builtin;
  pyrt::type_alias(m, "Buffer",
                   builtin("bytes") | builtin("bytearray") | builtin("memoryview") |
                       py::object(pyrt::import("array").attr("array")),  // array[Any]: not subscriptable before 3.12
                   "Any object with the buffer protocol (an ndarray too) is accepted.");
  pyrt::def(m, "cosine", &cosine, pyrt::arg("a", "Sequence[Sequence[float] | Buffer] | Buffer"), pyrt::arg("b", "Sequence[Sequence[float] | Buffer] | Buffer"),
            "Cosine similarity between vectors.\n\n"
            "``a`` holds one vector, compared with every vector of ``b``, or as many vectors as ``b``,\n"
            "compared pairwise. Returns one score per vector of ``b``, in order, from -1 to 1 (larger\n"
            "is closer). A zero vector scores 0. All vectors must have the same length (ValueError).\n\n"
            "Each argument is a sequence of vectors (lists, tuples, ``array.array``, 1-D ndarrays) or a\n"
            "2-D buffer such as an ndarray; float32 and float64 buffers are read in place, without a\n"
            "copy. A large computation runs with the GIL released.",
            pyrt::result_type{"list[float]"});
  pyrt::set_exports(m, {"cosine"});
}
